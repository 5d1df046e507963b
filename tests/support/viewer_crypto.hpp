#pragma once
// The viewer's side of the session security protocol, for tests: both roles of the key
// exchange run in memory against the agent's side, and the credential proof is made as
// a viewer makes it. The viewer writes and reads its JSON with plain nlohmann, apart from
// the agent's own readers, so a disagreement between the two shows.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "crypto/auth_messages.hpp"
#include "crypto/frame.hpp"
#include "crypto/handshake.hpp"
#include "crypto/session_keys.hpp"
#include "crypto/transcript.hpp"

namespace quelto::crypto::testing {

// A random source that hands out the given bytes in order (then zeros), so the agent's
// ephemeral key and nonce can be fixed.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);
std::span<const std::uint8_t> bytes_of(std::string_view text);

// The viewer's two key-exchange messages with any field values (tests forge them).
std::string handshake_init_json(std::uint16_t v, std::span<const std::uint8_t> static_key,
                                std::span<const std::uint8_t> ephemeral_key, std::span<const std::uint8_t> nonce);
std::string handshake_confirm_json(std::uint16_t v, std::span<const std::uint8_t> signature,
                                   std::span<const std::uint8_t> confirmation);

// One viewer's run of the key exchange.
class ViewerHandshake {
 public:
  // Draws the ephemeral secret (32 bytes) and the nonce (16 bytes) from `random`.
  ViewerHandshake(DeviceIdentity identity, TranscriptContext context, RandomSource& random);

  const PublicKey& static_key() const { return identity_.public_key(); }
  const X25519PublicKey& ephemeral_key() const { return ephemeral_public_; }
  const HandshakeNonce& nonce() const { return nonce_; }
  std::string init_json() const;

  // Reads the agent's reply, checks its signature and derives the keys.
  Status take_reply(std::string_view reply_json);
  const Signature& signature() const { return signature_; }
  std::span<const std::uint8_t, 32> confirmation() const { return outcome_.viewer_confirmation_key.span(); }
  std::string confirm_json() const;

  // Checks the agent's confirmation.
  Status take_done(std::string_view done_json);

  // The viewer-role outcome: the same root key as the agent's, role kViewerRole.
  HandshakeOutcome& outcome() { return outcome_; }
  const HandshakeTranscript& transcript() const { return transcript_; }

 private:
  DeviceIdentity identity_;
  TranscriptContext context_;
  SecretArray<32> ephemeral_secret_;
  X25519PublicKey ephemeral_public_{};
  HandshakeNonce nonce_{};
  HandshakeTranscript transcript_;
  Signature signature_{};
  HandshakeOutcome outcome_;
};

// Both sides after a completed exchange.
struct SecuredPair {
  SessionCrypto agent;
  SessionCrypto viewer;
};

// Runs a whole exchange between the agent's HandshakeState and a viewer.
Result<SecuredPair> run_key_exchange(const DeviceIdentity& agent_identity, const DeviceIdentity& viewer_identity,
                             const TranscriptContext& context);

// A context as the session runner builds it, for tests that need any valid one.
TranscriptContext sample_context();

// ---- the credential challenge, viewer side ----

struct TokenChallenge {
  KdfParams params;
  std::array<std::uint8_t, kSaltBytes> salt{};
};

struct ReceivedChallenge {
  nlohmann::json message;  // as it came
  std::string text;
  AuthChallenge challenge;
  std::optional<TokenChallenge> token;
};

// Opens the agent's auth.challenge frame and reads it.
Result<ReceivedChallenge> open_auth_challenge(DirectionState& receive, std::span<const std::uint8_t> frame);

// The proof as a viewer computes it: Argon2id of what its user typed with the salt and
// costs it was given, then HMAC-SHA256 over the 69-byte proof message.
AuthProofBytes viewer_proof(std::string_view credential, std::span<const std::uint8_t, kSaltBytes> salt,
                            const KdfParams& params, const AuthNonce& nonce, std::uint8_t kind_byte,
                            std::span<const std::uint8_t, 32> binding);

// auth.proof sealed on the viewer's control channel; `trust_token` adds the marker.
std::vector<std::uint8_t> seal_proof(DirectionState& send, const AuthProofBytes& proof, bool trust_token = false);

// Any JSON text sealed as the viewer would send it.
std::vector<std::uint8_t> seal_json(DirectionState& send, std::string_view text);

// The agent's auth.ok or auth.failed, opened: its text.
Result<std::string> open_reply(DirectionState& receive, std::span<const std::uint8_t> frame);

}  // namespace quelto::crypto::testing
