#pragma once
// The session state machine: how far one session has come, from the admitted request
// through the opening of the data channels, the key exchange and the credential check, to
// the authenticated session and its end. It answers the questions the rest of the session
// asks (may it still wait, is it authenticated and with which permissions, has it ended)
// and changes only through `apply`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/clock.hpp"
#include "crypto/access_mode.hpp"
#include "crypto/auth_messages.hpp"

namespace quelto::agent::session {

using Instant = MonotonicClock::time_point;

// How long a session may wait in an early state. A silent viewer must not hold the only
// session slot, so the wait for the credential proof is bounded too.
struct SessionTimeouts {
  std::chrono::milliseconds started{30'000};        // for the three data channels
  std::chrono::milliseconds channels_open{10'000};  // for the key exchange
  std::chrono::milliseconds secured{120'000};       // for an accepted credential proof
};

// Why a session ended.
struct EndReason {
  enum class Kind : std::uint8_t { attempts_exhausted, peer_gone, failed, viewer_closed };
  Kind kind = Kind::failed;
  std::string text;  // the reason of `failed`
  bool operator==(const EndReason&) const = default;
};

// What moves the state on.
struct SessionInput {
  struct Requested {
    std::string session_id;
    std::string viewer_device_id;
    std::string viewer_name;
    crypto::AccessMode mode = crypto::AccessMode::attended;
  };
  struct Started {};
  struct ChannelsOpen {};
  struct Secured {
    std::string fingerprint;
    std::uint32_t attempts_left = 0;
  };
  struct CredentialAccepted {
    crypto::PermissionsWire permissions;
  };
  struct CredentialRejected {};
  struct PeerGone {};
  struct Failed {
    std::string reason;
  };
  struct ViewerClosed {};

  std::variant<Requested, Started, ChannelsOpen, Secured, CredentialAccepted, CredentialRejected, PeerGone, Failed,
               ViewerClosed>
      value;
};

class SessionState {
 public:
  struct New {};
  struct Requested {
    std::string session_id;
    std::string viewer_device_id;
    std::string viewer_name;
    crypto::AccessMode mode = crypto::AccessMode::attended;
  };
  struct Started {
    std::string session_id;
    Instant since;
  };
  struct ChannelsOpen {
    std::string session_id;
    Instant since;
  };
  struct Secured {
    std::string session_id;
    std::string fingerprint;
    std::uint32_t attempts_left = 0;
    Instant since;  // the first arrival here; a rejected proof does not restart the wait
  };
  struct Authenticated {
    std::string session_id;
    std::string fingerprint;
    Instant since;
    crypto::PermissionsWire permissions;
  };
  struct Ended {
    EndReason reason;
  };
  using Value = std::variant<New, Requested, Started, ChannelsOpen, Secured, Authenticated, Ended>;

  // Replaces the state by its successor; an input the state does not take changes nothing.
  void apply(SessionInput input, const MonotonicClock& clock);

  // Whether the session has waited too long in its state at `now`. An instant before the
  // state's start never times out.
  bool timed_out(Instant now, const SessionTimeouts& limits = {}) const;

  const Value& value() const { return value_; }
  bool is_ended() const { return std::holds_alternative<Ended>(value_); }
  bool is_authenticated() const { return std::holds_alternative<Authenticated>(value_); }
  // The granted permissions while authenticated.
  const crypto::PermissionsWire* permissions() const;
  // The attempts left while secured.
  std::optional<std::uint32_t> attempts_left() const;
  const EndReason* end_reason() const;

 private:
  Value value_;
};

// "New", "Requested", ...: the state's name for log lines and tests.
std::string_view state_name(const SessionState& state);

}  // namespace quelto::agent::session
