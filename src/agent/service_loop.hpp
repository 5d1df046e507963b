#pragma once
// The service loop: the agent's working loop for one registered signaling connection.
// It waits on nine sources at once (signaling events; the session's WebRTC events,
// notices and terminal output; four interval ticks; the session's tunnel data), serves
// one ready item per pass to its end, and returns when the connection has ended.
//
// Work runs inline: while one item is served no other source is. The loop therefore
// never waits for room in a queue that only it drains (its own session's notices, for
// one): work that the loop does on its own behalf runs inline instead of being queued.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "agent/loop_select.hpp"
#include "agent/session_slots.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "crypto/credentials.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"
#include "signaling/client.hpp"

namespace quelto::agent {

inline constexpr std::string_view kAgentTarget = "quelto_agent";

inline constexpr std::chrono::milliseconds kHousekeepingPeriod{5000};
inline constexpr std::chrono::milliseconds kClipboardPeriod{700};
inline constexpr std::chrono::milliseconds kMetricsPeriod{1000};
inline constexpr std::chrono::hours kUpdatePeriod{6};

// What one run of the loop works on. The borrowed parts belong to the connect loop and
// outlive every run; the rest lives only as long as one run.
struct ServiceState {
  const std::filesystem::path& data_dir;
  const std::string& update_url;
  const signaling::SignalingClient& signaling;
  std::optional<signaling::EventReceiver> signal_events;
  crypto::AgentIdentity& identity_store;
  crypto::Credentials& credentials;
  crypto::LockoutRegistry& lockout;
  std::ostream& console;  // console texts (standard output)
  std::vector<signaling::IceServer> ice_servers{};
  SessionSlots session{};
  // Once-a-second ticks until the memory of an ended session is handed back to the
  // system; 0 when nothing is due.
  unsigned return_memory_in = 0;
  // Warnings that anyone registered at the server can cause once per message; each
  // housekeeping tick ends a period of it.
  session::RepeatedWarnings warnings{};
};

// The work of the sources and message routes that other modules own. Each is awaited to
// its end; an empty one does nothing.
struct ServiceWork {
  using Tick = std::function<asio::awaitable<void>(ServiceState&)>;
  template <class Item>
  using Handler = std::function<asio::awaitable<void>(ServiceState&, std::optional<Item>)>;
  using Route = std::function<asio::awaitable<Status>(ServiceState&, signaling::Envelope&)>;

  Tick housekeeping;
  Tick clipboard;
  Tick metrics;
  Tick update;
  // Session queues: each item, or nullopt for the end of the queue. The end of the
  // notices queue removes the session whatever this does.
  Handler<RtcEvent> rtc_event;
  Handler<SessionNotice> notice;
  Handler<TerminalOutput> terminal_output;
  Handler<TunnelChunk> tunnel_chunk;
  // Signaling messages by type; the error is logged as "error procesando un mensaje".
  Route connect_request;
  Route wol_request;
  Route session_signal;  // any other type while a session exists
  // Once the connection has ended, before a running session is dropped with the loop.
  Tick connection_lost;
};

// The work wired up in the agent; the session's own tasks run on `tasks`.
ServiceWork agent_service_work(asio::any_io_executor tasks);

// Time and randomness of the loop.
struct LoopSeams {
  const MonotonicClock& clock;
  RandomSource& draw;  // the start of every pass
  Alarm alarm{};       // empty: the runtime's steady timer
};

// Runs until the signaling connection ends (Disconnected or the end of the events
// queue); then drops the session, its queues, the ICE servers and the events queue.
asio::awaitable<void> run_service_loop(ServiceState& state, const ServiceWork& work, LoopSeams seams);

// Removes the running session and its four queues from the loop, with whatever is still
// queued in them. Does not run the session's ending steps.
void teardown_session(ServiceState& state);

// Hands the memory that ended sessions freed, and the allocator still keeps, back to the
// system.
void return_freed_memory();

}  // namespace quelto::agent
