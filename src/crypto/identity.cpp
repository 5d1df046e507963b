#include "crypto/identity.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "crypto/sodium.hpp"
#include "platform/random.hpp"

namespace quelto::crypto {

CryptoResult<DeviceIdentity> DeviceIdentity::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return fail(CryptoError::invalid_length("clave privada", 32, seed.size()));
  DeviceIdentity id;
  std::copy(seed.begin(), seed.end(), id.seed_.data());
  crypto_sign_seed_keypair(id.public_key_.data(), id.signing_key_.data(), id.seed_.data());
  return id;
}

DeviceIdentity DeviceIdentity::generate(RandomSource& random) {
  SecretArray<32> seed;
  random.fill(seed.span());
  return *from_seed(seed.span());
}

DeviceIdentity DeviceIdentity::generate() { return generate(platform::system_random()); }

Signature DeviceIdentity::sign_with_domain(std::string_view label, std::span<const std::uint8_t> message) const {
  std::vector<std::uint8_t> buf(label.begin(), label.end());
  buf.insert(buf.end(), message.begin(), message.end());
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, buf.data(), buf.size(), signing_key_.data());
  return sig;
}

std::array<std::uint8_t, 32> random_material() { return DeviceIdentity::generate().public_key(); }

bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

Fingerprint fingerprint_of(const PublicKey& public_key) {
  Fingerprint out{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kFingerprintLabel.data()), kFingerprintLabel.size());
  crypto_hash_sha256_update(&st, public_key.data(), public_key.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

std::string fingerprint_text(const Fingerprint& fingerprint) {
  std::string out;
  out.reserve(47);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", fingerprint[i]);
  }
  return out;
}

CryptoResult<PublicKey> public_key_from_base64(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) return fail(CryptoError::invalid_encoding("clave pública"));
  if (bytes->size() != 32) return fail(CryptoError::invalid_length("clave pública", 32, bytes->size()));
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return fail(CryptoError::Kind::InvalidPublicKey);
  return key;
}

CryptoResult<DeviceId> parse_device_id(std::string_view text) {
  DeviceId id;
  std::size_t count = 0;
  for (const char ch : text) {
    if (ch == '\t' || ch == ' ' || ch == '-' || ch == '.') continue;
    // Any byte outside ASCII digits (including every byte of a multi-byte character) fails.
    if (ch < '0' || ch > '9' || count == 9) return fail(CryptoError::Kind::InvalidDeviceId);
    id.digits[count++] = static_cast<std::uint8_t>(ch - '0');
  }
  if (count != 9) return fail(CryptoError::Kind::InvalidDeviceId);
  return id;
}

std::string device_id_to_string(const DeviceId& id) {
  std::string out(9, '0');
  for (std::size_t i = 0; i < 9; ++i) out[i] = static_cast<char>('0' + id.digits[i]);
  return out;
}

std::optional<std::string> viewer_key(std::optional<std::string_view> from) {
  if (!from) return std::string();
  auto id = parse_device_id(*from);
  if (!id) return std::nullopt;
  return device_id_to_string(*id);
}

std::optional<std::string> stored_viewer_key(std::string_view name) {
  return viewer_key(name.empty() ? std::nullopt : std::optional(name));
}

Status write_file_with_context(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               platform::FileAccess access) {
  auto st = platform::write_file_atomic(path, bytes, access);
  if (!st) return fail(std::move(st.error()).context("escribiendo " + path.string()));
  return {};
}

Status write_file_with_context(const std::filesystem::path& path, std::string_view text, platform::FileAccess access) {
  return write_file_with_context(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), access);
}

Result<AgentIdentity> load_or_create_identity(const std::filesystem::path& data_dir) {
  return load_or_create_identity(data_dir, platform::system_random());
}

Result<AgentIdentity> load_or_create_identity(const std::filesystem::path& data_dir, RandomSource& random) {
  if (auto created = platform::create_private_directories(data_dir); !created) {
    return fail(std::move(created.error()).context("creando " + data_dir.string()));
  }

  const auto key_path = data_dir / "device.key";
  struct stat st{};
  std::optional<DeviceIdentity> identity;
  if (::stat(key_path.c_str(), &st) != 0 && errno == ENOENT) {
    // Only a key that does not exist is replaced: any other failure must not cost the
    // device its identity.
    DeviceIdentity fresh = DeviceIdentity::generate(random);
    if (auto w = write_file_with_context(key_path, fresh.seed(), platform::FileAccess::owner_only); !w) {
      return fail(w.error());
    }
    log::info(kIdentityTarget, "identidad nueva generada",
              {log::field("fingerprint", fingerprint_text(fingerprint_of(fresh.public_key())))});
    identity = std::move(fresh);
  } else {
    auto bytes = platform::read_file(key_path);
    if (!bytes) return fail(std::move(bytes.error()).context("leyendo " + key_path.string()));
    SecretBytes seed(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    sodium_memzero(bytes->data(), bytes->size());
    auto parsed = DeviceIdentity::from_seed(seed.span());
    if (!parsed) return quelto::fail("la clave del dispositivo está corrupta");
    identity = std::move(*parsed);
  }

  std::optional<std::string> device_id;
  if (auto content = platform::read_file(data_dir / "device_id"); content && text::is_utf8(*content)) {
    const std::string_view trimmed = text::trim_unicode_space(*content);
    if (!trimmed.empty()) device_id = std::string(trimmed);
  }
  return AgentIdentity{data_dir, std::move(device_id), std::move(*identity)};
}

Status save_device_id(AgentIdentity& agent, std::string_view device_id) {
  if (agent.device_id && *agent.device_id == device_id) return {};
  if (auto w = platform::write_file_atomic(agent.data_dir / "device_id", device_id, platform::FileAccess::owner_only);
      !w) {
    return fail(std::move(w.error()).context("guardando el device ID"));
  }
  agent.device_id = std::string(device_id);
  return {};
}

}  // namespace quelto::crypto
