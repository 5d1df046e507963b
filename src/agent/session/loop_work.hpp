#pragma once
// The session's share of the service loop's work: admission of connection requests, the
// session's signaling messages, WebRTC events and notices, terminal and tunnel output, the
// housekeeping tick and the once-a-second and clipboard ticks of a running session.

#include <memory>

#include "agent/service_loop.hpp"
#include "agent/session/runner.hpp"

namespace quelto::agent::session {

// Fills the session's routes and sources of `work`.
void add_session_work(ServiceWork& work, std::shared_ptr<const SessionRuntime> runtime);

// The process's runtime: the native WebRTC stack, the system's clocks and facilities, and
// the worker pool `tasks` that the sessions' tasks and blocking file reads run on. In
// builds made for tests, QUELTO_PRUEBAS may set loopback-only ICE and shorter time-outs
// (platform/test_knobs.hpp).
std::shared_ptr<const SessionRuntime> agent_session_runtime(boost::asio::any_io_executor tasks);

// Ends the running session, if any, as the signaling connection has gone; the loop then
// drops it.
boost::asio::awaitable<void> end_session_on_disconnect(ServiceState& state, const SessionRuntime& runtime);

}  // namespace quelto::agent::session
