#include "agent/connect_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <memory>

#include "agent/capabilities.hpp"
#include "agent/version.hpp"
#include "common/log.hpp"
#include "platform/random.hpp"

namespace quelto::agent {

namespace {

namespace asio = boost::asio;

// The first 8 bytes of a throw-away identity's public key, little-endian.
std::uint64_t random_u64(RandomSource& random) {
  const auto key = crypto::DeviceIdentity::generate(random).public_key();
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | key[static_cast<std::size_t>(i)];
  return value;
}

signaling::SignalingConfig signaling_config(const AgentConfig& config) {
  return signaling::SignalingConfig{
      .url = config.signal,
      .name = config.name,
      .app_version = std::string(kVersion),
      .role = "host",
      .capabilities = supported_capabilities(),
  };
}

// One connection: register, serve it until it ends, stop its task. True when the
// registration succeeded.
asio::awaitable<bool> connect_and_serve(AgentState& agent, const ConnectLoopSeams& seams) {
  auto [sender, receiver] = signaling::make_event_queue(co_await asio::this_coro::executor);
  auto client = co_await seams.connect(signaling_config(agent.config), agent.identity.identity,
                                       agent.identity.device_id, std::move(sender));
  if (!client) {
    log::warn(kAgentTarget, "no se pudo conectar", {log::field("error", client.error().to_string())});
    co_return false;
  }
  ServiceState state{
      .data_dir = agent.config.data_dir,
      .update_url = agent.config.update_url,
      .signaling = *client,
      .signal_events = std::move(receiver),
      .identity_store = agent.identity,
      .credentials = agent.credentials,
      .lockout = agent.lockout,
      .console = seams.console,
  };
  co_await seams.serve(state);
  client->abort();
  co_return true;
}

// The completion of a spawned coroutine needs a default value to hand over with an exception.
asio::awaitable<std::optional<Result<signaling::SignalingClient>>> optional_client(
    asio::awaitable<Result<signaling::SignalingClient>> connect) {
  auto client = co_await std::move(connect);
  co_return std::optional<Result<signaling::SignalingClient>>(std::move(client));
}

}  // namespace

std::chrono::milliseconds reconnect_delay(std::uint32_t attempt, RandomSource& random) {
  const std::uint64_t base_s = std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(attempt, 6), 60);
  std::uint64_t random_ms = 0;
  if (attempt >= 3) random_ms = random_u64(random) % (1000 * (base_s / 5));
  return std::chrono::milliseconds(base_s * 1000 - random_ms);
}

ConnectLoopSeams agent_connect_seams(asio::any_io_executor tasks) {
  std::uint64_t seed = 0;
  platform::fill_system_random({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
  // The start of each pass needs a cheap draw, not a system call.
  auto draw = std::make_shared<SeededRandom>(seed);
  auto work = std::make_shared<const ServiceWork>(agent_service_work(tasks));
  return ConnectLoopSeams{
      // Connecting and the connection task that follows run on the worker pool (the task
      // on a strand of it); the loop gets the client back on its own thread.
      .connect = [tasks](signaling::SignalingConfig config, const crypto::DeviceIdentity& identity,
                         std::optional<std::string> device_id,
                         signaling::EventSender events) -> asio::awaitable<Result<signaling::SignalingClient>> {
        auto connect = optional_client(
            signaling::connect_and_register(std::move(config), identity, std::move(device_id), std::move(events)));
        auto client = co_await asio::co_spawn(tasks, std::move(connect), asio::use_awaitable);
        co_return std::move(*client);
      },
      .serve = [draw, work](ServiceState& state) {
        return run_service_loop(state, *work, LoopSeams{.clock = system_monotonic_clock(), .draw = *draw});
      },
      .sleep = [](std::chrono::milliseconds delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      },
      .random = platform::system_random(),
      .console = log::console(),
  };
}

asio::awaitable<void> run_connect_loop(AgentState& agent, const ConnectLoopSeams& seams) {
  std::uint32_t attempt = 0;
  for (;;) {
    const bool registered = co_await connect_and_serve(agent, seams);
    if (registered) attempt = 0;
    const auto delay = reconnect_delay(attempt, seams.random);
    log::info(kAgentTarget, "reintentando",
              {log::field("segundos", std::chrono::duration_cast<std::chrono::seconds>(delay).count())});
    if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
    co_await seams.sleep(delay);
  }
}

}  // namespace quelto::agent
