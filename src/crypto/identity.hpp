#pragma once
// The agent's long-lived Ed25519 identity, its fingerprint, device IDs, and the files
// of the data directory that hold them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/secure_bytes.hpp"
#include "crypto/crypto_error.hpp"
#include "platform/files.hpp"

namespace quelto::crypto {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Fingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kFingerprintLabel = "quelto/fingerprint/v1";
inline constexpr std::string_view kIdentityTarget = "quelto_agent::identity";

class DeviceIdentity {
 public:
  // Exactly 32 seed bytes; any other length is `InvalidLength` ("clave privada").
  static CryptoResult<DeviceIdentity> from_seed(std::span<const std::uint8_t> seed);
  // A new identity on 32 bytes from `random` (the system source unless a test injects one).
  static DeviceIdentity generate(RandomSource& random);
  static DeviceIdentity generate();

  const PublicKey& public_key() const { return public_key_; }
  std::span<const std::uint8_t, 32> seed() const { return seed_.span(); }

  // Pure Ed25519 over label || message.
  Signature sign_with_domain(std::string_view label, std::span<const std::uint8_t> message) const;

 private:
  DeviceIdentity() = default;
  SecretArray<32> seed_;
  SecretArray<64> signing_key_;  // libsodium's expanded form: seed || public key
  PublicKey public_key_{};
};

inline CryptoResult<DeviceIdentity> identity_from_seed(std::span<const std::uint8_t> seed) {
  return DeviceIdentity::from_seed(seed);
}
inline DeviceIdentity generate_identity() { return DeviceIdentity::generate(); }

// Fresh random bytes, taken as the public key of a throw-away identity.
std::array<std::uint8_t, 32> random_material();

// Strict Ed25519 verification (canonical encodings, no small-order keys).
bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature);

Fingerprint fingerprint_of(const PublicKey& public_key);
// The first 16 bytes as upper-case hex pairs joined by ":" (47 characters).
std::string fingerprint_text(const Fingerprint& fingerprint);

// A peer's public key from strict Base64: `InvalidEncoding`, `InvalidLength` or
// `InvalidPublicKey` ("clave pública").
CryptoResult<PublicKey> public_key_from_base64(std::string_view text);

struct DeviceId {
  std::array<std::uint8_t, 9> digits{};
  bool operator==(const DeviceId&) const = default;
};

// Nine ASCII digits; tabs, blanks, hyphens and full stops anywhere are skipped.
CryptoResult<DeviceId> parse_device_id(std::string_view text);
std::string device_id_to_string(const DeviceId& id);

// The one name of a viewer in the lockout registry and the trust tokens: the nine digits
// of the device ID in its request's `from`, however the sender spelled them, or the empty
// text for requests without `from`. Nothing for a `from` that is no device ID: every
// spelling would otherwise be a viewer of its own, with its own count and token.
std::optional<std::string> viewer_key(std::optional<std::string_view> from);
// The same for a viewer's name read back from `lockout.json` or `trust.json`, in which the
// empty text stands for requests without `from`.
std::optional<std::string> stored_viewer_key(std::string_view name);

struct AgentIdentity {
  std::filesystem::path data_dir;
  std::optional<std::string> device_id;
  DeviceIdentity identity;
};

// Writes a whole file of the data directory (atomically); the error carries the context
// "escribiendo <path>".
Status write_file_with_context(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               platform::FileAccess access = platform::FileAccess::normal);
Status write_file_with_context(const std::filesystem::path& path, std::string_view text,
                               platform::FileAccess access = platform::FileAccess::normal);

// Loads `device.key` (creating it only when it does not exist) and `device_id`.
Result<AgentIdentity> load_or_create_identity(const std::filesystem::path& data_dir);
Result<AgentIdentity> load_or_create_identity(const std::filesystem::path& data_dir, RandomSource& random);

// Stores the device ID assigned at registration (nothing is written when it is unchanged).
Status save_device_id(AgentIdentity& agent, std::string_view device_id);

}  // namespace quelto::crypto
