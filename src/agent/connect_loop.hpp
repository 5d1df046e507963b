#pragma once
// The connect-and-reconnect loop: register with the signaling server, serve that
// connection until it ends, wait, and start again, for as long as the process lives.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "agent/options.hpp"
#include "agent/service_loop.hpp"
#include "common/clock.hpp"
#include "crypto/credentials.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"
#include "signaling/client.hpp"

namespace quelto::agent {

// The agent-wide state that lives as long as the process and is lent to every run of
// the service loop, so what a run changes survives reconnections.
struct AgentState {
  AgentConfig config;
  crypto::AgentIdentity identity;
  crypto::Credentials credentials;
  crypto::LockoutRegistry lockout;
};

// The wait before the next attempt after `attempt` consecutive ones: 1, 2, 4, 8, 16, 32,
// then 60 s; from the fourth on less a random part below a fifth of the base.
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt, RandomSource& random);

// What the loop connects, serves and waits with (tests put fakes in their place).
struct ConnectLoopSeams {
  using Connect = std::function<boost::asio::awaitable<Result<signaling::SignalingClient>>(
      signaling::SignalingConfig, const crypto::DeviceIdentity&, std::optional<std::string>, signaling::EventSender)>;
  using Serve = std::function<boost::asio::awaitable<void>(ServiceState&)>;
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

  Connect connect;
  Serve serve;
  Sleep sleep;
  RandomSource& random;  // the random part of the back-off
  std::ostream& console;
};

// The agent's own: the real signaling client with its connection task on `tasks`, the
// service loop with the agent's work, the runtime's timers, the system random source and
// standard output.
ConnectLoopSeams agent_connect_seams(boost::asio::any_io_executor tasks);

// Never returns.
boost::asio::awaitable<void> run_connect_loop(AgentState& agent, const ConnectLoopSeams& seams);

}  // namespace quelto::agent
