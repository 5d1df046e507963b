#include "crypto/credentials.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "crypto/identity.hpp"
#include "platform/files.hpp"

namespace quelto::crypto {

namespace {

// ---- the codes file: what the issuing process hands the running agent ----

struct StoredCode {
  Verifier verifier;
  std::int64_t expires_at_ms = 0;
  bool control_allowed = true;
};

constexpr std::array<std::string_view, 3> kStoredCodeFields = {"phc", "expira_ms", "control_allowed"};

std::filesystem::path codes_path(const Credentials& c) { return c.data_dir / kOneTimeCodesFileName; }

Result<platform::FileLock> lock_codes_file(const Credentials& c) {
  const auto path = c.data_dir / kOneTimeCodesLockFileName;
  auto lock = platform::FileLock::acquire(path);
  if (!lock) return fail(std::move(lock.error()).context(fmt::format("bloqueando {}", path.string())));
  return lock;
}

// The running agent's way: a lock held by another process (an issue under way, or one
// stuck) is no reason to wait on the service loop; the next sync tries again.
Result<std::optional<platform::FileLock>> try_lock_codes_file(const Credentials& c) {
  const auto path = c.data_dir / kOneTimeCodesLockFileName;
  auto lock = platform::FileLock::try_acquire(path);
  if (!lock) return fail(std::move(lock.error()).context(fmt::format("bloqueando {}", path.string())));
  return lock;
}

std::optional<StoredCode> read_stored_code(const json::Node& node) {
  auto record = json::Record::read(node, kStoredCodeFields);
  if (!record) return std::nullopt;
  auto phc = record->string(0);
  auto expires = record->integer<std::int64_t>(1);
  auto control = record->boolean(2);
  if (!phc || !expires || !control) return std::nullopt;
  auto verifier = parse_phc(*phc);
  if (!verifier || verifier->kind != CredentialKind::one_time_code) return std::nullopt;
  return StoredCode{std::move(*verifier), *expires, *control};
}

// The records in issue order. A missing or unreadable file holds none; a record that does
// not read is passed over.
std::vector<StoredCode> read_codes_file(const std::filesystem::path& path) {
  std::vector<StoredCode> codes;
  auto text = platform::read_file(path);
  if (!text) return codes;
  auto root = json::parse(*text);
  if (!root || !root->is_array()) return codes;
  for (const json::Node& item : root->items()) {
    if (auto code = read_stored_code(item)) codes.push_back(std::move(*code));
  }
  return codes;
}

// Verifiers are secrets: the file is for the owner alone.
Status write_codes_file(const std::filesystem::path& path, const std::vector<StoredCode>& codes) {
  json::Value root = json::Value::array();
  for (const StoredCode& code : codes) {
    root.push_back({{"phc", encode_phc(code.verifier)}, {"expira_ms", code.expires_at_ms}, {"control_allowed", code.control_allowed}});
  }
  auto text = json::write(root);
  if (!text) return fail(text.error());
  return write_file_with_context(path, *text, platform::FileAccess::owner_only);
}

bool same_code(const Verifier& a, const Verifier& b) { return a.salt == b.salt && a.hash == b.hash; }

bool spent_here(const Credentials& c, const Verifier& v) {
  return std::ranges::any_of(c.spent_codes, [&](const auto& spent) { return spent.salt == v.salt; });
}

bool held(const Credentials& c, const Verifier& v) {
  return std::ranges::any_of(c.one_time_codes, [&](const auto& record) { return same_code(record.verifier, v); });
}

// ---- the unattended verifier ----

std::optional<Verifier> read_unattended_verifier(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  auto verifier = parse_phc(text::trim_unicode_space(*text));
  if (!verifier) {
    log::error(kCredentialsTarget, "el verificador desatendido está corrupto: se ignora",
               {log::field("error", verifier.error().display())});
    return std::nullopt;
  }
  return std::move(*verifier);
}

CryptoResult<Verifier> hash_with_fresh_salt(Credentials& c, std::string_view credential, CredentialKind kind) {
  return hash_credential(credential, kind, c.kdf_params, random_salt(*c.random));
}

}  // namespace

Result<Credentials> load_credentials(const std::filesystem::path& data_dir, const KdfParams& params) {
  return load_credentials(data_dir, params, system_wall_clock(), platform::system_random());
}

Result<Credentials> load_credentials(const std::filesystem::path& data_dir, const KdfParams& params,
                                     const WallClock& clock, RandomSource& random) {
  if (auto created = platform::create_private_directories(data_dir); !created) return fail(std::move(created.error()));

  Credentials c;
  c.clock = &clock;
  c.random = &random;
  c.kdf_params = params;
  c.data_dir = data_dir;
  c.session_password_text = generate_session_password(random);
  auto verifier = hash_with_fresh_salt(c, c.session_password_text, CredentialKind::session_password);
  if (!verifier) return fail(verifier.error().to_error().context("derivando el verificador de la contraseña de sesión"));
  c.session_verifier = std::move(*verifier);
  c.unattended_verifier = read_unattended_verifier(data_dir / kUnattendedFileName);
  c.created_at_ms = clock.now_unix_ms();
  return c;
}

bool rotation_due(const Credentials& c, std::int64_t now_ms) {
  if (c.rotation_period.count() <= 0 || now_ms < c.created_at_ms) return false;
  // Whole seconds suffice: the period is a whole number of seconds.
  return (now_ms - c.created_at_ms) / 1000 >= c.rotation_period.count();
}

Result<std::string> rotate_session_password(Credentials& c) {
  // The text changes only together with its verifier, so the password shown always works.
  std::string text = generate_session_password(*c.random);
  auto verifier = hash_with_fresh_salt(c, text, CredentialKind::session_password);
  if (!verifier) return fail(verifier.error().to_error());
  c.session_verifier = std::move(*verifier);
  c.session_password_text = text;
  c.created_at_ms = c.clock->now_unix_ms();
  log::info(kCredentialsTarget, "contraseña de sesión rotada");
  return text;
}

Status enable_unattended(Credentials& c, std::string_view password, const platform::BeforeRename& before_replacing) {
  auto verifier = hash_with_fresh_salt(c, password, CredentialKind::unattended);
  if (!verifier) {
    return fail(verifier.error().to_error().context("la credencial de acceso desatendido no cumple la política"));
  }
  const std::string text = encode_phc(*verifier);
  if (auto written =
          platform::write_file_atomic(c.data_dir / kUnattendedFileName, text, platform::FileAccess::owner_only, before_replacing);
      !written) {
    return fail(written.error());
  }
  c.unattended_verifier = std::move(*verifier);
  log::info(kCredentialsTarget, "acceso desatendido habilitado");
  return {};
}

Result<const OneTimeCodeRecord*> issue_one_time_code(Credentials& c, bool control_allowed) {
  std::string code = generate_one_time_code(*c.random);
  auto verifier = hash_with_fresh_salt(c, normalize_one_time_code(code), CredentialKind::one_time_code);
  if (!verifier) return fail(verifier.error().to_error());
  const std::int64_t now = c.clock->now_unix_ms();
  OneTimeCodeRecord record{std::move(code), std::move(*verifier), now + kOneTimeCodeLifetimeMs, false, control_allowed};

  // Merge with what other issues left, dropping what has expired meanwhile.
  auto lock = lock_codes_file(c);
  if (!lock) return fail(std::move(lock.error()));
  const auto path = codes_path(c);
  auto stored = read_codes_file(path);
  std::erase_if(stored, [&](const StoredCode& s) { return s.expires_at_ms <= now; });
  stored.push_back({record.verifier, record.expires_at_ms, record.control_allowed});
  if (auto written = write_codes_file(path, stored); !written) return fail(written.error());

  c.one_time_codes.push_back(std::move(record));
  log::info(kCredentialsTarget, "código de única vez emitido");
  return &c.one_time_codes.back();
}

void consume_one_time_code(Credentials& c, std::int64_t now_ms) {
  const auto it = std::ranges::find_if(c.one_time_codes, [&](const auto& r) { return r.live_at(now_ms); });
  if (it == c.one_time_codes.end()) return;
  it->used = true;
  c.spent_codes.push_back({it->verifier.salt, it->expires_at_ms});
  log::info(kCredentialsTarget, "código de única vez consumido");
  sync_one_time_codes(c, now_ms);
}

const Verifier* verifier_for_kind(const Credentials& c, CredentialKind kind, std::int64_t now_ms) {
  switch (kind) {
    case CredentialKind::session_password: return &c.session_verifier;
    case CredentialKind::unattended: return c.unattended_verifier ? &*c.unattended_verifier : nullptr;
    case CredentialKind::one_time_code: {
      const auto it = std::ranges::find_if(c.one_time_codes, [&](const auto& r) { return r.live_at(now_ms); });
      return it == c.one_time_codes.end() ? nullptr : &it->verifier;
    }
  }
  return nullptr;
}

void sync_one_time_codes(Credentials& c, std::int64_t now_ms) {
  std::erase_if(c.spent_codes, [&](const auto& spent) { return spent.expires_at_ms <= now_ms; });
  // New codes are read either way (the file is only ever replaced whole); without the
  // lock the file is not rewritten, and spent codes stay refused here until a later sync.
  auto lock = try_lock_codes_file(c);
  const auto path = codes_path(c);
  auto stored = read_codes_file(path);
  const auto stale = [&](const StoredCode& s) { return s.expires_at_ms <= now_ms || spent_here(c, s.verifier); };
  for (const StoredCode& s : stored) {
    if (stale(s) || held(c, s.verifier)) continue;
    c.one_time_codes.push_back({std::string(), s.verifier, s.expires_at_ms, false, s.control_allowed});
    log::debug(kCredentialsTarget, "código de única vez incorporado");
  }
  if (std::erase_if(stored, stale) == 0) return;
  if (lock && !lock->has_value()) {
    log::debug(kCredentialsTarget, "el archivo de códigos de única vez está bloqueado: se reintenta en la próxima pasada");
    return;
  }
  Status written = lock ? write_codes_file(path, stored) : Status(fail(std::move(lock.error())));
  if (!written) {
    log::warn(kCredentialsTarget, "no se pudo actualizar el archivo de códigos de única vez",
              {log::field("error", written.error().to_string())});
  }
}

void prune_one_time_codes(Credentials& c, std::int64_t now_ms) {
  std::erase_if(c.one_time_codes, [&](const auto& r) { return !r.live_at(now_ms); });
  sync_one_time_codes(c, now_ms);
}

}  // namespace quelto::crypto
