#pragma once
// The agent's side of the authenticated key exchange that opens a session's control
// channel. The viewer sends an init and a confirm message; the agent answers each. Both
// sides sign the running transcript with their static Ed25519 keys, agree an X25519
// secret from fresh ephemeral keys and prove with a confirmation value that they derived
// the same keys. The four messages travel as bare JSON, before anything is sealed.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/secure_bytes.hpp"
#include "crypto/identity.hpp"
#include "crypto/transcript.hpp"

namespace quelto::crypto {

inline constexpr std::string_view kHandshakeTarget = "quelto_agent::session::handshake";
inline constexpr std::uint16_t kHandshakeVersion = 1;
// The role byte of the session keys: the agent is always the host.
inline constexpr std::uint8_t kHostRole = 0;
inline constexpr std::uint8_t kViewerRole = 1;

// The longest control message before the viewer is authenticated: the key-exchange and
// proof messages are each well under 4 KiB, so anything longer is refused unread. Those
// messages are read within that length and a few values: what the message needs, with
// room for members that are read and ignored.
inline constexpr std::size_t kMaxUnauthenticatedMessage = 64 * 1024;
inline constexpr json::ParseOptions kUnauthenticatedReading{.max_bytes = kMaxUnauthenticatedMessage, .max_nodes = 1024};

inline constexpr std::string_view kHostAuthLabel = "quelto/handshake/v1/host-auth";
inline constexpr std::string_view kViewerAuthLabel = "quelto/handshake/v1/viewer-auth";

using X25519PublicKey = std::array<std::uint8_t, 32>;
using HandshakeNonce = std::array<std::uint8_t, 16>;

// The agent's answer to the viewer's first message.
struct HandshakeReply {
  std::uint16_t v = kHandshakeVersion;
  PublicKey host_static_key{};
  X25519PublicKey host_ephemeral_key{};
  HandshakeNonce host_nonce{};
  Signature host_signature{};
};

// The agent's answer to the viewer's second message.
struct HandshakeDone {
  std::uint16_t v = kHandshakeVersion;
  SecretArray<32> host_confirmation;
};

// What a completed exchange yields; its keys are wiped by new_session_crypto.
struct HandshakeOutcome {
  PublicKey viewer_static_key{};
  SecretArray<32> root_key;
  SecretArray<32> viewer_confirmation_key;
  SecretArray<32> host_confirmation_key;
  std::uint64_t sas = 0;  // below 10^12; never shown, logged or sent
  std::uint8_t role = kHostRole;
};

struct HandshakeCompletion {
  HandshakeDone done;
  HandshakeOutcome outcome;
};

// Reply after the first message, completion after the second.
using HandshakeStep = std::variant<HandshakeReply, HandshakeCompletion>;

// One session's side of the exchange. Every message moves it on: a valid first message to
// awaiting_confirm; the second message, any failure or any later message to finished.
class HandshakeState {
 public:
  enum class Stage : std::uint8_t { awaiting_init, awaiting_confirm, finished };

  // Set up by the session runner before the viewer's first message can arrive. The
  // ephemeral key and nonce of the reply are drawn from `random`.
  static HandshakeState awaiting_init(DeviceIdentity identity, TranscriptContext context);
  static HandshakeState awaiting_init(DeviceIdentity identity, TranscriptContext context, RandomSource& random);

  Stage stage() const;

 private:
  friend Result<HandshakeStep> handle_handshake_message(HandshakeState& state, std::span<const std::uint8_t> message);

  struct AwaitingInit {
    DeviceIdentity identity;
    TranscriptContext context;
    RandomSource* random;
  };
  struct AwaitingConfirm {
    PublicKey viewer_static_key;
    SecretArray<32> shared_secret;
    HandshakeTranscript transcript;  // after "host-signature"
  };
  struct Finished {};

  explicit HandshakeState(AwaitingInit stage) : stage_(std::move(stage)) {}

  std::variant<Finished, AwaitingInit, AwaitingConfirm> stage_;
};

// Takes one control-channel message exactly as received: the init while awaiting it, the
// confirm while awaiting that (whatever the message says of itself). Errors carry the
// context "hs_init malformado", "el hs_init no valida", "hs_confirm malformado" or
// "el hs_confirm no valida: firma o confirmación de clave".
Result<HandshakeStep> handle_handshake_message(HandshakeState& state, std::span<const std::uint8_t> message);

// Compact JSON with "v" first and the byte fields in padded standard Base64.
std::string write_handshake_reply(const HandshakeReply& reply);
std::string write_handshake_done(const HandshakeDone& done);

// Appends `"v":<version>` to a compact JSON object under construction, preceded by a comma
// unless it is the object's first member.
void write_version_field(std::string& out, std::uint16_t version, bool first_member);

}  // namespace quelto::crypto
