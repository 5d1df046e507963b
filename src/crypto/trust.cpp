#include "crypto/trust.hpp"

#include <sodium.h>

#include <array>
#include <vector>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "crypto/identity.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace quelto::crypto {

namespace {

constexpr std::array<std::string_view, 2> kEmitidoFields = {"phc", "expira_ms"};

Result<Emitido> read_emitido(const json::Node& node) {
  auto record = json::Record::read(node, kEmitidoFields);
  if (!record) return fail(record.error());
  auto phc = record->string(0);
  if (!phc) return fail(phc.error());
  auto expira = record->integer<std::int64_t>(1);
  if (!expira) return fail(expira.error());
  return Emitido{std::move(*phc), *expira};
}

Result<std::map<std::string, Emitido, std::less<>>> parse_tokens(std::string_view text) {
  auto root = json::parse(text, json::kViewerStoreFile);
  if (!root) return fail(root.error());
  if (!root->is_object()) return quelto::fail("trust.json no es un objeto");
  std::vector<Emitido> entries;
  entries.reserve(root->size());
  for (std::size_t i = 0; i < root->size(); ++i) {
    auto entry = read_emitido(root->items()[i]);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  // An older agent kept a token per spelling of a viewer's device ID. The viewer keeps one:
  // the one stored under the spelling that is its key, if any, else the last of its
  // spellings (hence two passes); names that are no device ID can never be looked up now.
  std::map<std::string, Emitido, std::less<>> tokens;
  for (const bool own_key : {false, true}) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string_view name = root->keys()[i];
      auto key = stored_viewer_key(name);
      if (key && (*key == name) == own_key) tokens.insert_or_assign(std::move(*key), entries[i]);
    }
  }
  return tokens;
}

// A JSON string literal; fails on text that is not UTF-8.
Result<std::string> json_string(std::string_view text) { return json::write(json::Value(std::string(text))); }

// Compact, each entry with `phc` before `expira_ms` (the shared writer would sort them the
// other way round).
Result<std::string> write_tokens(const TrustTokenStore& store) {
  std::string out = "{";
  for (const auto& [visor, entry] : store.tokens) {
    auto key = json_string(visor);
    auto phc = json_string(entry.phc);
    if (!key) return fail(key.error());
    if (!phc) return fail(phc.error());
    if (out.size() > 1) out += ',';
    out += *key + ":{\"phc\":" + *phc + ",\"expira_ms\":" + std::to_string(entry.expira_ms) + "}";
  }
  return out + "}";
}

// The 32-byte public key of a throw-away identity, whose seed is wiped at once.
PublicKey fresh_public_key(RandomSource& random) { return DeviceIdentity::generate(random).public_key(); }

}  // namespace

TrustTokenStore TrustTokenStore::open(const std::filesystem::path& data_dir) {
  TrustTokenStore store{data_dir / kTrustFileName, {}};
  if (auto text = platform::read_file(store.path)) {
    if (auto tokens = parse_tokens(*text)) store.tokens = std::move(*tokens);
  }
  return store;
}

std::optional<Verifier> trust_token_verifier(const TrustTokenStore& store, std::string_view visor, std::int64_t now_ms) {
  const auto it = store.tokens.find(visor);
  if (it == store.tokens.end()) return std::nullopt;
  const Emitido& entry = it->second;
  if (entry.expira_ms != 0 && entry.expira_ms <= now_ms) return std::nullopt;  // negative counts as expired too
  auto verifier = parse_phc(entry.phc);
  if (!verifier) return std::nullopt;
  return std::move(*verifier);
}

Result<std::string> issue_trust_token(TrustTokenStore& store, std::string_view visor) {
  return issue_trust_token(store, visor, platform::system_random());
}

Result<NewTrustToken> make_trust_token(RandomSource& random) {
  PublicKey token_bytes = fresh_public_key(random);
  std::string token = base64::encode(token_bytes);
  sodium_memzero(token_bytes.data(), token_bytes.size());

  const PublicKey salt_source = fresh_public_key(random);
  auto verifier = hash_credential(token, CredentialKind::session_password, kTrustTokenKdfParams,
                                  std::span<const std::uint8_t, kSaltBytes>(salt_source.data(), kSaltBytes));
  if (!verifier) return fail(verifier.error().to_error().context("no se pudo armar el verificador del token"));
  return NewTrustToken{std::move(token), Emitido{encode_phc(*verifier), 0}};
}

void store_trust_token(TrustTokenStore& store, std::string visor, Emitido entry) {
  store.tokens.insert_or_assign(std::move(visor), std::move(entry));
  save_trust_tokens(store);
}

Result<std::string> issue_trust_token(TrustTokenStore& store, std::string_view visor, RandomSource& random) {
  auto made = make_trust_token(random);
  if (!made) return fail(std::move(made.error()));
  store_trust_token(store, std::string(visor), std::move(made->entry));
  return std::move(made->token);
}

void save_trust_tokens(const TrustTokenStore& store) {
  auto text = write_tokens(store);
  if (!text) {
    log::warn(kTrustTarget, "no se pudieron serializar los tokens", {log::field("error", text.error().to_string())});
    return;
  }
  if (auto written = write_file_with_context(store.path, *text, platform::FileAccess::owner_only); !written) {
    log::warn(kTrustTarget, "no se pudieron persistir los tokens de confianza",
              {log::field("error", written.error().to_string())});
  }
}

}  // namespace quelto::crypto
