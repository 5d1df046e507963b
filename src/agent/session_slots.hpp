#pragma once
// What the service loop holds of the one running session: its record and the receiving
// ends of its four queues (WebRTC events, notices, terminal output, tunnel data). They
// are filled together when a session is admitted and emptied together by
// `teardown_session`, so they are present exactly while a session exists.
//
// The session runner defines the record and the queue items. Until it does, these are
// empty stand-ins: no session is ever admitted, the slots stay empty and their sources
// never take part in the loop.

#include <memory>
#include <optional>

#include "signaling/queue.hpp"

namespace quelto::agent {

struct Session {
  bool ended = false;
};
struct RtcEvent {};
struct SessionNotice {};
struct TerminalOutput {};
struct TunnelChunk {};

// Whether the session's state has reached its end (the loop then removes it).
inline bool has_ended(const Session& session) { return session.ended; }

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
