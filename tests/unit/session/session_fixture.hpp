#pragma once
// A service loop's state around one session, for the session runner's tests: a data
// directory, the agent's identity and credentials (cheap Argon2id costs), a lockout
// registry, a signaling client whose outgoing envelopes the test reads, the in-memory
// WebRTC fake, manual clocks and a recording notifier.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/service_loop.hpp"
#include "agent/session/runner.hpp"
#include "crypto/credentials.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"
#include "support/fake_rtc.hpp"
#include "support/temp_dir.hpp"
#include "platform/notifier.hpp"
#include "signaling/envelope.hpp"

namespace quelto::agent::session::testing {

namespace fs = std::filesystem;

class RecordingNotifier final : public platform::DesktopNotifier {
 public:
  Status show(const platform::DesktopNotification& notification) override {
    shown.push_back(notification);
    if (refuse) return fail("sin escritorio");
    return {};
  }
  std::vector<platform::DesktopNotification> shown;
  bool refuse = false;
};

class RecordingInjector final : public input::InputInjector {
 public:
  Status inject(const input::Event& event, const input::DisplayArea& display) override {
    injected.push_back({event, display});
    return {};
  }
  Status special_action(input::SpecialAction) override { return {}; }
  Status set_local_input_blocked(bool) override { return {}; }
  void release_all() override { ++*releases; }
  std::vector<std::pair<input::Event, input::DisplayArea>> injected;
  std::shared_ptr<int> releases = std::make_shared<int>(0);
};

// Runs the coroutine on `io` until it has finished (the session's own tasks keep running
// between tests' steps) and returns its result.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> coro) {
  auto future = boost::asio::co_spawn(io, std::move(coro), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return future.get();
}
inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> coro) {
  auto future = boost::asio::co_spawn(io, std::move(coro), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  future.get();
}
// Lets the session's background tasks (queue forwarders) run for a moment.
inline void settle(boost::asio::io_context& io) {
  io.restart();
  for (int i = 0; i < 50 && io.poll() > 0;) ++i;
}

inline json::Value connect_request_payload(std::string session_id, std::string mode,
                                           std::vector<std::string> capabilities = {"core.v1"}) {
  return json::Value{{"session_id", std::move(session_id)},
                     {"viewer_public_key", "AAAA"},
                     {"viewer_name", "Ana"},
                     {"mode", std::move(mode)},
                     {"capabilities", std::move(capabilities)}};
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.emplace(*crypto::load_or_create_identity(dir_));
    identity_->device_id = "987654321";
    credentials_.emplace(*crypto::load_credentials(dir_, crypto::kTrustTokenKdfParams, wall_, random_));
    lockout_.path = dir_ / crypto::kLockoutFileName;
    auto [outgoing, outgoing_receiver] = signaling::make_queue<signaling::Envelope>(io_.get_executor(), 32);
    client_.emplace(std::move(outgoing), nullptr);
    outgoing_.emplace(std::move(outgoing_receiver));
    state_.emplace(ServiceState{
        .data_dir = dir_,
        .update_url = update_url_,
        .signaling = *client_,
        .signal_events = std::nullopt,
        .identity_store = *identity_,
        .credentials = *credentials_,
        .lockout = lockout_,
        .console = console_,
    });
    runtime_.peers = factory_;
    runtime_.wall = &wall_;
    runtime_.monotonic = &monotonic_;
    runtime_.notifier = &notifier_;
    runtime_.environment = [this](std::string_view name) -> std::optional<std::string> {
      auto found = environment_.find(std::string(name));
      if (found == environment_.end()) return std::nullopt;
      return found->second;
    };
    runtime_.make_injector = [this]() -> std::unique_ptr<input::InputInjector> {
      auto injector = std::make_unique<RecordingInjector>();
      injector->releases = releases_;
      last_injector_ = injector.get();
      return injector;
    };
  }
  void TearDown() override {
    state_.reset();
    settle(io_);
  }

  SessionContext context() { return SessionContext{runtime_, *client_, *credentials_, lockout_}; }

  signaling::Envelope request_envelope(json::Value payload, std::optional<std::string> from = "123456789") {
    auto envelope = signaling::make_envelope("connect_request", std::move(payload));
    envelope.from = std::move(from);
    return envelope;
  }

  // Every envelope the agent has queued for the server so far.
  std::vector<signaling::Envelope> sent() {
    settle(io_);
    std::vector<signaling::Envelope> out;
    for (;;) {
      auto polled = outgoing_->try_receive();
      if (polled.state != signaling::QueueReceiver<signaling::Envelope>::Poll::item) break;
      out.push_back(std::move(*polled.item));
    }
    return out;
  }

  boost::asio::io_context io_;
  quelto::testing::TempDir temp_{"quelto-session"};
  const fs::path dir_ = temp_.path();
  std::string update_url_ = "https://updates.invalid/manifiesto.json";
  ManualWallClock wall_;
  ManualMonotonicClock monotonic_;
  SeededRandom random_{7};
  RecordingNotifier notifier_;
  std::map<std::string, std::string> environment_;
  std::shared_ptr<int> releases_ = std::make_shared<int>(0);
  RecordingInjector* last_injector_ = nullptr;
  std::shared_ptr<rtc::FakePeerFactory> factory_ = std::make_shared<rtc::FakePeerFactory>();
  SessionRuntime runtime_;
  std::optional<crypto::AgentIdentity> identity_;
  std::optional<crypto::Credentials> credentials_;
  crypto::LockoutRegistry lockout_;
  std::optional<signaling::SignalingClient> client_;
  std::optional<signaling::QueueReceiver<signaling::Envelope>> outgoing_;
  std::ostringstream console_;
  std::optional<ServiceState> state_;
};

}  // namespace quelto::agent::session::testing
