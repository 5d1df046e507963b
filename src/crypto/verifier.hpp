#pragma once
// Credential verifiers: the agent keeps only the Argon2id output of a credential, never the
// credential itself. The viewer derives the same 32 bytes from what its user typed, so the
// exact input of the derivation (text, salt, costs, version, output length) is protocol.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/secure_bytes.hpp"
#include "crypto/crypto_error.hpp"

namespace quelto::crypto {

// The credential a viewer proves. The order is protocol: index + 1 is the "k=" number of
// the verifier text and the kind byte of the proof.
enum class CredentialKind : std::uint8_t {
  session_password = 0,
  unattended = 1,
  one_time_code = 2,
};

// The kind byte of the proof and the "k=" number of the verifier text: 1, 2 or 3.
constexpr std::uint8_t kind_byte(CredentialKind kind) { return static_cast<std::uint8_t>(kind) + 1; }
// "session_password", "unattended", "one_time_code".
std::string_view credential_kind_text(CredentialKind kind);
std::optional<CredentialKind> parse_credential_kind(std::string_view text);

// Argon2id costs: memory in KiB, passes, lanes.
struct KdfParams {
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  bool operator==(const KdfParams&) const = default;
};

// Every credential of the credential store.
inline constexpr KdfParams kCredentialKdfParams{65536, 3, 1};
// Trust-token verifiers: the smallest costs Argon2id admits.
inline constexpr KdfParams kTrustTokenKdfParams{8, 1, 1};

inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHashBytes = 32;

using Salt = SecretArray<kSaltBytes>;
using VerifierHash = SecretArray<kHashBytes>;

// Salt and hash wipe themselves whenever a verifier is dropped or overwritten.
struct Verifier {
  CredentialKind kind = CredentialKind::session_password;
  KdfParams params;
  Salt salt;
  VerifierHash hash;
  bool operator==(const Verifier&) const = default;
};

// Argon2id v19, 32-byte output, no secret and no associated data. Costs Argon2id does not
// admit fail with `KdfFailure`: lanes outside 1 .. 2^24 - 1, no pass, memory below 8 KiB
// or below 8 KiB per lane. All lanes are computed on the calling thread.
CryptoResult<VerifierHash> derive_key(std::span<const std::uint8_t> credential, std::span<const std::uint8_t, kSaltBytes> salt,
                                      const KdfParams& params);
CryptoResult<VerifierHash> derive_key(std::string_view credential, std::span<const std::uint8_t, kSaltBytes> salt,
                                      const KdfParams& params);

// The verifier of a credential, after the policy checks (`WeakCredential`): never empty,
// and at least 16 characters for the unattended password. The text is hashed byte for
// byte; one-time codes must go through `normalize_one_time_code` first.
CryptoResult<Verifier> hash_credential(std::string_view credential, CredentialKind kind, const KdfParams& params,
                                       std::span<const std::uint8_t, kSaltBytes> salt);

// Whether `credential` derives the verifier's hash with the verifier's own salt and costs
// (constant-time comparison). False when the derivation fails.
bool verifier_matches(const Verifier& verifier, std::string_view credential);

// "$argon2id$v=19$m=…,t=…,p=…,k=…$<salt>$<hash>", padded standard Base64, no line end.
std::string encode_phc(const Verifier& verifier);
// `InvalidEncoding` ("verificador PHC", "salt", "verificador") or `InvalidLength`
// ("salt", "verificador"); costs are kept as written, not checked.
CryptoResult<Verifier> parse_phc(std::string_view text);

// The first 16 bytes of SHA-256 over the public key of a throw-away identity.
std::array<std::uint8_t, kSaltBytes> random_salt(RandomSource& random);
std::array<std::uint8_t, kSaltBytes> random_salt();

// `count` symbols of the lower-case Crockford alphabet, 5 uniform bits each.
std::string random_code(std::size_t count, bool upper_case, RandomSource& random);
std::string random_code(std::size_t count, bool upper_case);

// "abc-def-ghj": three groups of three lower-case symbols (11 characters).
std::string generate_session_password(RandomSource& random);
std::string generate_session_password();
// "ABC-DEF": two groups of three upper-case symbols (7 characters).
std::string generate_one_time_code(RandomSource& random);
std::string generate_one_time_code();

// ASCII letters and digits only, lower case, with i and l read as 1 and o as 0.
std::string normalize_one_time_code(std::string_view text);

}  // namespace quelto::crypto
