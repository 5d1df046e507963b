#include "agent/connect_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <set>
#include <sstream>

#include "common/log.hpp"
#include "coro_test_util.hpp"
#include "fake_environment.hpp"
#include "support/temp_dir.hpp"

namespace quelto::agent {
namespace {

using std::chrono::milliseconds;

TEST(ReconnectDelay, DoublesToAMinuteWithARandomPartFromTheFourthAttempt) {
  SeededRandom random(7);
  EXPECT_EQ(reconnect_delay(0, random), milliseconds(1000));
  EXPECT_EQ(reconnect_delay(1, random), milliseconds(2000));
  EXPECT_EQ(reconnect_delay(2, random), milliseconds(4000));
  const struct {
    std::uint32_t attempt;
    std::int64_t low, high;
  } ranges[] = {{3, 7001, 8000}, {4, 13001, 16000}, {5, 26001, 32000}, {6, 48001, 60000}, {7, 48001, 60000},
                {4294967295u, 48001, 60000}};
  for (const auto& r : ranges) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const auto delay = reconnect_delay(r.attempt, random).count();
      EXPECT_GE(delay, r.low) << r.attempt;
      EXPECT_LE(delay, r.high) << r.attempt;
      seen.insert(delay);
    }
    EXPECT_GT(seen.size(), 150u) << "the random part must vary, attempt " << r.attempt;
  }
}

}  // namespace
}  // namespace quelto::agent

namespace quelto::agent {
namespace {

namespace fs = std::filesystem;

struct StopLoop : std::exception {};

class ConnectLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_.emplace(AgentState{
        .config = default_config(testing::fake_environment({})),
        .identity = *crypto::load_or_create_identity(dir_),
        .credentials = *crypto::load_credentials(dir_, crypto::kTrustTokenKdfParams),
        .lockout = {},
    });
    agent_->config.signal = "ws://127.0.0.1:9/ws";
    agent_->config.name = "puesto";
    agent_->config.data_dir = dir_;
    logs_.clear();
  }

  // Runs the loop over a script of connection outcomes (true: registered) until it has
  // slept `sleeps` times; returns the delays it slept.
  std::vector<std::chrono::milliseconds> run(std::vector<bool> outcomes, std::size_t sleeps) {
    std::vector<std::chrono::milliseconds> delays;
    std::size_t attempt = 0;
    SeededRandom random(11);
    ConnectLoopSeams seams{
        .connect = [&](signaling::SignalingConfig config, const crypto::DeviceIdentity& identity,
                       std::optional<std::string> device_id,
                       signaling::EventSender events) -> asio::awaitable<Result<signaling::SignalingClient>> {
          configs_.push_back(config);
          offered_ids_.push_back(device_id);
          EXPECT_EQ(identity.public_key(), agent_->identity.identity.public_key());
          EXPECT_TRUE(events.receiver_open()) << "each pass has a fresh queue with its receiver";
          const bool registered = attempt < outcomes.size() && outcomes[attempt];
          ++attempt;
          if (!registered) co_return fail(Error("conexión rechazada").context("conectando a " + config.url));
          auto [outgoing, unused] = signaling::make_queue<signaling::Envelope>(co_await asio::this_coro::executor, 32);
          co_return signaling::SignalingClient(std::move(outgoing), nullptr);
        },
        .serve = [&](ServiceState& state) -> asio::awaitable<void> {
          ++served_;
          // What one run changes survives into the next pass.
          state.identity_store.device_id = "55566677" + std::to_string(served_);
          co_return;
        },
        .sleep = [&](std::chrono::milliseconds delay) -> asio::awaitable<void> {
          delays.push_back(delay);
          if (delays.size() == sleeps) throw StopLoop{};
          co_return;
        },
        .random = random,
        .console = console_,
    };
    asio::io_context io;
    EXPECT_THROW(testing::run_coroutine(io, run_connect_loop(*agent_, seams)), StopLoop);
    return delays;
  }

  quelto::testing::TempDir temp_{"quelto-connect"};
  const fs::path dir_ = temp_ / "data";
  std::optional<AgentState> agent_;
  std::vector<signaling::SignalingConfig> configs_;
  std::vector<std::optional<std::string>> offered_ids_;
  int served_ = 0;
  std::ostringstream console_;
  log::CaptureSink logs_;
};

TEST_F(ConnectLoopTest, FailuresBackOffAndARegistrationStartsOver) {
  const auto delays = run({false, false, true, false, false, false, true}, 7);
  using std::chrono::milliseconds;
  ASSERT_EQ(delays.size(), 7u);
  EXPECT_EQ(std::vector<milliseconds>(delays.begin(), delays.begin() + 6),
            (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(1000), milliseconds(2000),
                                       milliseconds(4000), delays[5]}));
  EXPECT_GE(delays[5].count(), 7001);  // the fourth failure in a row has a random part
  EXPECT_LE(delays[5].count(), 8000);
  EXPECT_EQ(delays[6], milliseconds(1000)) << "after a served connection the wait is 1 s again";
  EXPECT_EQ(served_, 2);

  const std::string text = logs_.text();
  EXPECT_NE(text.find("WARN quelto_agent: no se pudo conectar error=conectando a ws://127.0.0.1:9/ws: conexión rechazada"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO quelto_agent: reintentando segundos=2\n"), std::string::npos);
  EXPECT_NE(text.find("INFO quelto_agent: reintentando segundos=7\n"), std::string::npos);
}

TEST_F(ConnectLoopTest, EachPassOffersTheIdHeldAtThatMoment) {
  agent_->identity.device_id = std::nullopt;
  run({true, false, true}, 3);
  ASSERT_EQ(configs_.size(), 3u);
  EXPECT_EQ(offered_ids_, (std::vector<std::optional<std::string>>{std::nullopt, "555666771", "555666771"}));
  const auto& config = configs_[0];
  EXPECT_EQ(config.url, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(config.name, "puesto");
  EXPECT_EQ(config.app_version, "0.2.0");
  EXPECT_EQ(config.role, "host");
  EXPECT_EQ(config.capabilities,
            (std::vector<std::string>{"core.v1", "term.v1", "clip.v1", "file.v1", "filepull.v1", "tunnel.v1", "annot.v1",
                                      "stats.v1", "multimon.v1", "novideo.v1"}));
}

}  // namespace
}  // namespace quelto::agent
