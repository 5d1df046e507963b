#pragma once
// What the service loop holds of the one running session: its record and the receiving
// ends of its four queues (WebRTC events, notices, terminal output, tunnel data). They
// are filled together when a session is admitted and emptied together by
// `teardown_session`, so they are present exactly while a session exists.

#include <memory>
#include <optional>

#include "agent/session/session.hpp"
#include "signaling/queue.hpp"

namespace quelto::agent {

using session::has_ended;
using session::Session;
using session::SessionNotice;
using session::TerminalOutput;
using session::TunnelChunk;
using RtcEvent = rtc::RtcEvent;

template <class T>
using SessionQueue = std::optional<signaling::QueueReceiver<T>>;

struct SessionSlots {
  std::unique_ptr<Session> current;
  SessionQueue<RtcEvent> rtc_events;
  SessionQueue<SessionNotice> notices;
  SessionQueue<TerminalOutput> terminal_output;
  SessionQueue<TunnelChunk> tunnel_data;
};

}  // namespace quelto::agent
