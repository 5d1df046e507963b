#pragma once
// The credential challenge, the agent's side: right after the key exchange the agent
// sends `auth.challenge` (the credential's kind, salt and costs, a fresh nonce) on the
// sealed control channel, and every control frame until the session is authenticated is
// judged by verify_auth_proof. The proof is HMAC-SHA256 keyed with the credential's
// Argon2id output over a message bound to the session's root key, so the agent never
// sees the credential and checks a proof with one HMAC.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/secure_bytes.hpp"
#include "crypto/access_mode.hpp"
#include "crypto/auth_messages.hpp"
#include "crypto/lockout.hpp"
#include "crypto/session_keys.hpp"
#include "crypto/trust.hpp"
#include "crypto/verifier.hpp"

namespace quelto::crypto {

// The id and time of the message being built; the time also serves as "now" for the
// lockout time and the trust-token lookup.
struct MessageStamp {
  std::string id;         // "m_" and ten random characters
  std::int64_t now_ms = 0;  // Unix ms
};

// The flags a session gets on acceptance. A one-time code issued with control allowed
// grants `control`, as its notice promises; it grants nothing else.
PermissionsWire permissions_for(AccessMode mode, bool one_time_control_allowed);

// HKDF-Expand(root key, "quelto/v1 auth-binding"): ties a proof to one session.
SecretArray<32> auth_binding(std::span<const std::uint8_t, 32> root_key);

// HMAC-SHA256(key, "quelto/v1 auth-proof" || binding || nonce || kind index + 1).
AuthProofBytes compute_auth_proof(std::span<const std::uint8_t, 32> key, const AuthChallenge& challenge,
                                  std::span<const std::uint8_t, 32> binding);

// What the session keeps between the challenge and an accepted proof.
struct PendingChallenge {
  AuthChallenge challenge;
  PermissionsWire permissions;
  ChannelCipher cipher;  // the control channel's, both directions
  SecretArray<32> binding;
  AccessMode access_mode = AccessMode::attended;
  std::vector<std::uint8_t> frame;  // the sealed auth.challenge, ready to send
};

// Takes the control channel's cipher and seals the challenge for `verifier`; with a
// trust-token verifier the challenge also describes the token check. Once per session.
Result<PendingChallenge> send_auth_challenge(SessionCrypto& crypto, const Verifier& verifier, AccessMode access_mode,
                                             const PermissionsWire& permissions, const Verifier* token_verifier,
                                             const MessageStamp& stamp);
Result<PendingChallenge> send_auth_challenge(SessionCrypto& crypto, const Verifier& verifier, AccessMode access_mode,
                                             const PermissionsWire& permissions, const Verifier* token_verifier,
                                             const MessageStamp& stamp, RandomSource& random);

// A new trust token that went out in auth.ok; it replaces the viewer's stored one only
// through commit_trust_token, once the caller has sent auth.ok, so a lost auth.ok never
// costs the viewer the token it holds.
struct IssuedTrustToken {
  std::string visor;
  Emitido entry;
};

struct ProofAccepted {
  PermissionsWire permissions;
  std::vector<std::uint8_t> frame;            // the sealed auth.ok
  std::optional<IssuedTrustToken> trust_token;  // to commit after sending
};

struct ProofRejected {
  std::uint32_t attempts_left = 0;
  std::vector<std::uint8_t> frame;  // the sealed auth.failed
};

struct ProofIgnored {};

using ProofOutcome = std::variant<ProofAccepted, ProofRejected, ProofIgnored>;

// Opens one control frame and judges it: a proof made with the credential of `current`
// (the verifier that holds now) or, when marked so, with the viewer's trust token.
// `attempts` counts the proofs the session still allows, this one included. Only the
// pending challenge's cipher changes; errors carry the context "no se pudo abrir el frame".
Result<ProofOutcome> verify_auth_proof(PendingChallenge& pending, std::span<const std::uint8_t> message,
                                       const Verifier& current, std::uint32_t attempts, const TrustTokenStore& trust,
                                       std::string_view visor, const MessageStamp& stamp);
Result<ProofOutcome> verify_auth_proof(PendingChallenge& pending, std::span<const std::uint8_t> message,
                                       const Verifier& current, std::uint32_t attempts, const TrustTokenStore& trust,
                                       std::string_view visor, const MessageStamp& stamp, RandomSource& random);

// Stores the token's verifier for its viewer in place of any previous one and saves the
// store (a failed save is logged; the entry stays in memory for this session).
void commit_trust_token(TrustTokenStore& trust, IssuedTrustToken token);

}  // namespace quelto::crypto
