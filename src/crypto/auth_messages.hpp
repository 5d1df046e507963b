#pragma once
// The four messages of the credential challenge (auth.challenge, auth.proof, auth.ok,
// auth.failed): their records, the strict reader and the record writer. They travel in
// sealed frames of the JSON kind on the control channel.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/session_keys.hpp"
#include "crypto/verifier.hpp"

namespace quelto::crypto {

inline constexpr std::string_view kAuthMethod = "argon2id-hmac-v1";
inline constexpr std::uint16_t kAuthVersion = 1;

using AuthNonce = std::array<std::uint8_t, 16>;
using AuthProofBytes = std::array<std::uint8_t, 32>;

// The eight permission flags of a session, in wire order.
struct PermissionsWire {
  bool control = false;
  bool clipboard = false;
  bool file_transfer = false;
  bool audio = false;
  bool terminal = false;
  bool tunnels = false;
  bool print = false;
  bool record = false;
  bool operator==(const PermissionsWire&) const = default;
};

struct AuthChallenge {
  std::string method{kAuthMethod};
  CredentialKind kind = CredentialKind::session_password;
  std::array<std::uint8_t, kSaltBytes> salt{};
  KdfParams params;
  AuthNonce nonce{};
};

struct AuthProof {
  AuthProofBytes proof{};
};

struct AuthOkPayload {
  PermissionsWire permissions;
  std::optional<std::string> trust_token;
  std::optional<std::int64_t> trust_token_expires_at;  // 0: never
};

struct AuthFailedPayload {
  std::uint32_t attempts_left = 0;
  std::optional<std::int64_t> locked_until;  // Unix ms
};

template <class Payload>
struct AuthRecord {
  std::uint16_t v = kAuthVersion;
  std::string id;
  std::int64_t ts = 0;
  Payload d;
};

struct AuthMessage {
  using Challenge = AuthRecord<AuthChallenge>;
  using Proof = AuthRecord<AuthProof>;
  using Ok = AuthRecord<AuthOkPayload>;
  using Failed = AuthRecord<AuthFailedPayload>;

  std::variant<Challenge, Proof, Ok, Failed> body;

  // "auth.challenge", "auth.proof", "auth.ok", "auth.failed".
  std::string_view tag() const;
};

// Reads a received message from its generic JSON value: an object with `t`, `v`, `id`,
// `ts` and `d` (other members ignored) or an array of exactly those five. Errors are the
// JSON reader's, or "base64 inválido" / "se esperaban {} bytes, llegaron {}" for a byte
// member.
Result<AuthMessage> parse_auth_message(json::Value value);

// The record writer's compact text: keys in the order t, v, id, ts, d and each payload's
// members in declared order; absent optional members are left out. `InvalidJson` when a
// text member is not UTF-8.
CryptoResult<std::string> write_auth_message(const AuthMessage& message);

// The record writer's text sealed as one JSON frame.
CryptoResult<std::vector<std::uint8_t>> seal_auth_message(DirectionState& send, const AuthMessage& message);

// The challenge as a generic value (objects ordered by key when written).
json::Value auth_challenge_value(const AuthMessage::Challenge& challenge);

}  // namespace quelto::crypto
