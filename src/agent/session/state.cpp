#include "agent/session/state.hpp"

#include <utility>

namespace quelto::agent::session {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

using In = SessionInput;

}  // namespace

void SessionState::apply(SessionInput input, const MonotonicClock& clock) {
  if (is_ended()) return;
  const Instant now = clock.now();
  auto& in = input.value;

  if (auto* requested = std::get_if<In::Requested>(&in); requested && std::holds_alternative<New>(value_)) {
    value_ = Requested{std::move(requested->session_id), std::move(requested->viewer_device_id),
                       std::move(requested->viewer_name), requested->mode};
    return;
  }
  if (std::holds_alternative<In::Started>(in)) {
    if (auto* requested = std::get_if<Requested>(&value_)) value_ = Started{std::move(requested->session_id), now};
    return;
  }
  if (std::holds_alternative<In::ChannelsOpen>(in)) {
    if (auto* started = std::get_if<Started>(&value_)) value_ = ChannelsOpen{std::move(started->session_id), now};
    return;
  }
  if (auto* secured = std::get_if<In::Secured>(&in)) {
    if (auto* open = std::get_if<ChannelsOpen>(&value_)) {
      value_ = Secured{std::move(open->session_id), std::move(secured->fingerprint), secured->attempts_left, now};
    }
    return;
  }
  if (auto* accepted = std::get_if<In::CredentialAccepted>(&in)) {
    if (auto* current = std::get_if<Secured>(&value_)) {
      value_ = Authenticated{std::move(current->session_id), std::move(current->fingerprint), now,
                             accepted->permissions};
    }
    return;
  }
  if (std::holds_alternative<In::CredentialRejected>(in)) {
    if (auto* current = std::get_if<Secured>(&value_)) {
      if (current->attempts_left >= 2) {
        --current->attempts_left;
      } else {
        value_ = Ended{EndReason{EndReason::Kind::attempts_exhausted, {}}};
      }
    }
    return;
  }
  if (std::holds_alternative<In::PeerGone>(in)) {
    value_ = Ended{EndReason{EndReason::Kind::peer_gone, {}}};
  } else if (auto* failed = std::get_if<In::Failed>(&in)) {
    value_ = Ended{EndReason{EndReason::Kind::failed, std::move(failed->reason)}};
  } else if (std::holds_alternative<In::ViewerClosed>(in)) {
    value_ = Ended{EndReason{EndReason::Kind::viewer_closed, {}}};
  }
}

bool SessionState::timed_out(Instant now, const SessionTimeouts& limits) const {
  auto waited_too_long = [now](Instant since, std::chrono::milliseconds limit) {
    return now >= since && now - since >= limit;
  };
  return std::visit(Overloaded{
                        [&](const Started& s) { return waited_too_long(s.since, limits.started); },
                        [&](const ChannelsOpen& s) { return waited_too_long(s.since, limits.channels_open); },
                        [&](const Secured& s) { return waited_too_long(s.since, limits.secured); },
                        [](const auto&) { return false; },
                    },
                    value_);
}

const crypto::PermissionsWire* SessionState::permissions() const {
  const auto* authenticated = std::get_if<Authenticated>(&value_);
  return authenticated ? &authenticated->permissions : nullptr;
}

std::optional<std::uint32_t> SessionState::attempts_left() const {
  const auto* secured = std::get_if<Secured>(&value_);
  if (!secured) return std::nullopt;
  return secured->attempts_left;
}

const EndReason* SessionState::end_reason() const {
  const auto* ended = std::get_if<Ended>(&value_);
  return ended ? &ended->reason : nullptr;
}

std::string_view state_name(const SessionState& state) {
  static constexpr std::string_view kNames[] = {"New",     "Requested",     "Started", "ChannelsOpen",
                                                "Secured", "Authenticated", "Ended"};
  return kNames[state.value().index()];
}

}  // namespace quelto::agent::session
