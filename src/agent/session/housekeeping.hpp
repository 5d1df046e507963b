#pragma once
// The service loop's 5-second tick: expired and used one-time codes and run-out lockout
// entries are dropped, the session password rotates when due, and a session that has
// waited too long in an early state is ended ("timeout") and removed.

#include <boost/asio/awaitable.hpp>

#include "agent/service_loop.hpp"
#include "agent/session/runner.hpp"

namespace quelto::agent::session {

boost::asio::awaitable<void> run_housekeeping_tick(ServiceState& state, const SessionRuntime& runtime);

}  // namespace quelto::agent::session
