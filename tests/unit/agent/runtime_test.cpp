// The runtime model: the thread that starts the agent drives the service loop and every
// call of the input injector, while the tasks the loop spawns (here the signaling side's
// sender, the session's event pumps) run on the worker pool and reach the loop through
// queues whose wake-ups come from the pool's threads.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/app.hpp"
#include "agent/service_loop.hpp"
#include "agent/session/loop_work.hpp"
#include "agent/session/runner.hpp"
#include "crypto/challenge.hpp"
#include "crypto/frame.hpp"
#include "loop_world.hpp"
#include "signaling/envelope.hpp"
#include "support/fake_rtc.hpp"
#include "support/viewer_crypto.hpp"

namespace quelto::agent::runtime_model_test {
namespace {

using namespace std::chrono_literals;
using signaling::Envelope;
using signaling::SignalingEvent;
using testing::LoopWorld;

constexpr unsigned kWorkers = 4;
constexpr std::string_view kViewerId = "123456789";
constexpr std::string_view kViewerFingerprint =
    "sha-256 11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF";

SignalingEvent viewer_message(std::string type, json::Value payload) {
  Envelope envelope = signaling::make_envelope(std::move(type), std::move(payload));
  envelope.from = std::string(kViewerId);
  return SignalingEvent{SignalingEvent::Message{std::move(envelope)}};
}
SignalingEvent disconnected() { return SignalingEvent{SignalingEvent::Disconnected{"fin de la prueba"}}; }

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits, without holding the thread, until `done` holds; false after `limit`.
asio::awaitable<bool> eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await pause(1ms);
  }
  co_return true;
}

// Which threads things ran on; written from any thread.
class ThreadLog {
 public:
  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(what, std::this_thread::get_id());
  }
  std::vector<std::pair<std::string, std::thread::id>> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count(const std::string& what) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(entries_, what, &std::pair<std::string, std::thread::id>::first));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::thread::id>> entries_;
};

class ThreadRecordingInjector final : public input::InputInjector {
 public:
  explicit ThreadRecordingInjector(ThreadLog& log) : log_(log) {}
  Status inject(const input::Event&, const input::DisplayArea&) override {
    log_.note("inject");
    return {};
  }
  Status special_action(input::SpecialAction) override {
    log_.note("special_action");
    return {};
  }
  Status set_local_input_blocked(bool blocked) override {
    log_.note(blocked ? "block" : "unblock");
    return {};
  }
  void release_all() override { log_.note("release_all"); }

 private:
  ThreadLog& log_;
};

// Runs the service loop as a task of its own on the calling coroutine's thread; `done` is
// set when it returns.
void start_loop(LoopWorld& world, const ServiceWork& work, RandomSource& draw, bool& done,
                const asio::any_io_executor& loop) {
  auto run = [&world, &work, &draw, &done]() -> asio::awaitable<void> {
    co_await run_service_loop(*world.state, work, LoopSeams{.clock = system_monotonic_clock(), .draw = draw});
    done = true;
  };
  asio::co_spawn(loop, run, asio::detached);
}

TEST(RuntimeModelTest, TheServiceLoopRunsOnTheThreadThatStartedTheAgent) {
  const auto starter = std::this_thread::get_id();
  ThreadLog log;
  ServiceWork work;
  auto tick = [&log](std::string name) {
    return [&log, name](ServiceState&) -> asio::awaitable<void> {
      log.note(name);
      co_return;
    };
  };
  work.housekeeping = tick("housekeeping");
  work.clipboard = tick("clipboard");
  work.metrics = tick("metrics");
  work.update = tick("update");
  asio::any_io_executor pool;
  work.wol_request = [&log, &pool](ServiceState&, Envelope&) -> asio::awaitable<Status> {
    log.note("wol_request");
    // Work the loop hands to the pool and awaits, as it does with file reads.
    co_await asio::co_spawn(pool, pause(1ms), asio::use_awaitable);
    log.note("wol_request");
    co_return Status{};
  };
  work.connection_lost = tick("connection_lost");

  const Status result = drive(
      [&](asio::any_io_executor tasks) -> asio::awaitable<Status> {
        const auto loop = co_await asio::this_coro::executor;
        pool = tasks;
        LoopWorld world(loop, "987654321");
        SeededRandom draw(3);
        bool done = false;
        start_loop(world, work, draw, done, loop);
        // The signaling side sends from a worker, with pauses, so the loop sleeps between
        // items and is woken from the pool.
        auto sender = [&world, &log]() -> asio::awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            log.note("sender");
            co_await world.events.send(viewer_message("wol_request", json::Value::object()));
            co_await pause(2ms);
          }
          co_await world.events.send(disconnected());
        };
        asio::co_spawn(tasks, sender, asio::detached);
        const bool ended = co_await eventually([&] { return done; });
        EXPECT_TRUE(ended);
        co_return Status{};
      },
      kWorkers);
  ASSERT_TRUE(result);

  EXPECT_EQ(log.count("wol_request"), 40u);
  EXPECT_EQ(log.count("connection_lost"), 1u);
  for (const char* tick_name : {"housekeeping", "clipboard", "metrics", "update"}) EXPECT_GE(log.count(tick_name), 1u);
  std::vector<std::string> elsewhere;
  for (const auto& [what, thread] : log.entries()) {
    if (what == "sender") {
      EXPECT_NE(thread, starter) << "spawned tasks run on the worker pool";
    } else if (thread != starter) {
      elsewhere.push_back(what);
    }
  }
  EXPECT_TRUE(elsewhere.empty()) << "served on another thread than the one that started the agent: "
                                 << ::testing::PrintToString(elsewhere);
}

// How an authenticated session ends.
enum class Ending { session_end, session_close, peer_gone, transport_failed, signaling_lost };

std::string ending_name(Ending ending) {
  switch (ending) {
    case Ending::session_end: return "SessionEndMessage";
    case Ending::session_close: return "SessionCloseSignal";
    case Ending::peer_gone: return "PeerGone";
    case Ending::transport_failed: return "TransportFailed";
    case Ending::signaling_lost: return "SignalingLost";
  }
  return "unknown";
}
void PrintTo(Ending ending, std::ostream* out) { *out << ending_name(ending); }

// Built outside coroutines: GCC 12 cannot put an initializer list's array into a
// coroutine frame.
SignalingEvent connect_request() {
  return viewer_message("connect_request",
                        json::Value{{"session_id", "s1"}, {"viewer_public_key", "AAAA"}, {"viewer_name", "Ana"},
                                    {"mode", "attended"}, {"capabilities", std::vector<std::string>{"core.v1"}}});
}
SignalingEvent answer() {
  const std::string sdp = "v=0\r\na=fingerprint:" + std::string(kViewerFingerprint) + "\r\n";
  return viewer_message("answer", json::Value{{"session_id", "s1"}, {"sdp", sdp}});
}
SignalingEvent session_signal(std::string type) {
  return viewer_message(std::move(type), json::Value{{"session_id", "s1"}});
}
crypto::TranscriptContext transcript_context(const Envelope& offer) {
  return crypto::TranscriptContext{1,
                                   "s1",
                                   *crypto::parse_device_id(kViewerId),
                                   *crypto::parse_device_id("987654321"),
                                   std::string(kViewerFingerprint),
                                   *crypto::dtls_fingerprint_from_sdp(offer.d["sdp"].get<std::string>()),
                                   {"core.v1"}};
}
std::vector<std::uint8_t> proof_frame(const crypto::testing::ReceivedChallenge& received, crypto::SessionCrypto& keys,
                                      crypto::ChannelCipher& control, std::string_view password) {
  const auto& c = received.challenge;
  const auto binding = crypto::auth_binding(keys.root_key());
  const auto proof =
      crypto::testing::viewer_proof(password, c.salt, c.params, c.nonce, crypto::kind_byte(c.kind), binding.span());
  return crypto::testing::seal_proof(control.send, proof);
}

std::string control_message(std::string_view type, json::Value payload) {
  json::Value message{{"d", std::move(payload)}, {"id", "m_prueba0000"}, {"t", type}, {"ts", 0}, {"v", 1}};
  return *json::write(message);
}

// The viewer's side of one session, played from the loop's thread between its passes.
class Viewer {
 public:
  Viewer(LoopWorld& world, rtc::FakePeerFactory& peers) : world_(world), peers_(peers) {}

  // From the connect request to auth.ok; false (with a failure recorded) when a step fails.
  asio::awaitable<bool> authenticate() {
    co_await world_.events.send(connect_request());
    std::optional<Envelope> offer;
    const bool offered = co_await eventually([&] {
      for (auto& envelope : world_.sent()) {
        if (envelope.t == "offer") offer = std::move(envelope);
      }
      return offer.has_value();
    });
    if (!offered) co_return fail_step("no offer");
    link_ = peers_.last_link();
    co_await world_.events.send(answer());
    link_->open_channels();

    handshake_.emplace(crypto::DeviceIdentity::generate(random_), transcript_context(*offer), random_);
    link_->receive(rtc::ChannelKind::control, crypto::testing::bytes_of(handshake_->init_json()));
    auto reply = co_await next_control(1);
    if (!reply || !handshake_->take_reply(std::string(reply->front().begin(), reply->front().end()))) {
      co_return fail_step("no key-exchange reply");
    }
    link_->receive(rtc::ChannelKind::control, crypto::testing::bytes_of(handshake_->confirm_json()));
    auto done = co_await next_control(2);  // hs done, auth.challenge
    if (!done || !handshake_->take_done(std::string((*done)[0].begin(), (*done)[0].end()))) {
      co_return fail_step("no key-exchange end");
    }
    keys_.emplace(crypto::new_session_crypto(handshake_->outcome()));
    control_.emplace(*crypto::take_channel(*keys_, crypto::ChannelKind::control));
    input_.emplace(*crypto::take_channel(*keys_, crypto::ChannelKind::input));
    auto challenge = crypto::testing::open_auth_challenge(control_->receive, (*done)[1]);
    if (!challenge) co_return fail_step("no challenge");

    link_->receive(rtc::ChannelKind::control,
                   proof_frame(*challenge, *keys_, *control_, world_.credentials->session_password_text));
    auto verdict = co_await next_control(1);
    if (!verdict) co_return fail_step("no answer to the proof");
    auto text = crypto::testing::open_reply(control_->receive, verdict->front());
    if (!text || text->find("auth.ok") == std::string::npos) co_return fail_step("no auth.ok");
    co_return true;
  }

  void send_input() {
    link_->receive(rtc::ChannelKind::input,
                   crypto::testing::seal_json(input_->send, R"({"events":[{"k":"mouse_move","x":0.5,"y":0.5}]})"));
  }
  void send_control(std::string_view type, json::Value payload) {
    link_->receive(rtc::ChannelKind::control,
                   crypto::testing::seal_json(control_->send, control_message(type, std::move(payload))));
  }

  void set_blocked(bool blocked) { send_control("input.state", json::Value{{"local_input_blocked", blocked}}); }

  asio::awaitable<void> end(Ending ending) {
    switch (ending) {
      case Ending::session_end: send_control("session.end", json::Value::object()); break;
      case Ending::session_close:
        co_await world_.events.send(session_signal("session_close"));
        break;
      case Ending::peer_gone:
        co_await world_.events.send(session_signal("peer_gone"));
        break;
      case Ending::transport_failed: link_->ice_state(rtc::IceConnectionState::failed); break;
      case Ending::signaling_lost: co_await world_.events.send(disconnected()); break;
    }
  }

 private:
  // The next `count` frames the agent sends on the control channel.
  asio::awaitable<std::optional<std::vector<std::vector<std::uint8_t>>>> next_control(std::size_t count) {
    std::vector<std::vector<std::uint8_t>> frames;
    const bool arrived = co_await eventually([&] {
      const auto all = link_->sent();
      for (; seen_ < all.size(); ++seen_) {
        if (all[seen_].channel == rtc::ChannelKind::control) frames.push_back(all[seen_].bytes);
      }
      return frames.size() >= count;
    });
    if (!arrived) co_return std::nullopt;
    co_return frames;
  }
  bool fail_step(std::string_view step) {
    ADD_FAILURE() << "the session did not get through: " << step;
    return false;
  }

  LoopWorld& world_;
  rtc::FakePeerFactory& peers_;
  std::shared_ptr<rtc::FakePeerLink> link_;
  std::size_t seen_ = 0;
  SeededRandom random_{11};
  std::optional<crypto::testing::ViewerHandshake> handshake_;
  std::optional<crypto::SessionCrypto> keys_;
  std::optional<crypto::ChannelCipher> control_;
  std::optional<crypto::ChannelCipher> input_;
};

class InjectorThreadTest : public ::testing::TestWithParam<Ending> {};

// On the target system only the thread that blocked local input may unblock it, and while
// it is blocked only that thread's injected input counts: every injector call, the release
// at the end of the session included, must run on the one thread that runs the loop.
TEST_P(InjectorThreadTest, EveryInjectorCallRunsOnTheServiceLoopsThread) {
  const auto starter = std::this_thread::get_id();
  ThreadLog log;

  const Status result = drive(
      [&](asio::any_io_executor tasks) -> asio::awaitable<Status> {
        const auto loop = co_await asio::this_coro::executor;
        // Inside the main task, as the agent's own transport is: its links hold strands of
        // the worker pool, which ends when the main task does.
        auto peers = std::make_shared<rtc::FakePeerFactory>();
        LoopWorld world(loop, "987654321");
        auto runtime = std::make_shared<session::SessionRuntime>();
        runtime->peers = peers;
        runtime->tasks = tasks;
        runtime->make_injector = [&log] { return std::make_unique<ThreadRecordingInjector>(log); };
        ServiceWork work;
        session::add_session_work(work, runtime);
        work.connection_lost = [runtime](ServiceState& state) {
          return session::end_session_on_disconnect(state, *runtime);
        };
        // The loop's thread, noted on every pass that serves a session event.
        work.rtc_event = [&log, served = work.rtc_event](ServiceState& state,
                                                         std::optional<RtcEvent> event) -> asio::awaitable<void> {
          log.note("loop");
          co_await served(state, std::move(event));
        };
        SeededRandom draw(5);
        bool done = false;
        start_loop(world, work, draw, done, loop);

        Viewer viewer(world, *peers);
        const bool authenticated = co_await viewer.authenticate();
        if (authenticated) {
          viewer.send_input();
          viewer.set_blocked(true);
          viewer.send_input();
          viewer.set_blocked(false);
          viewer.set_blocked(true);
          viewer.send_input();
          const bool served = co_await eventually([&] { return log.count("inject") == 3 && log.count("block") == 2; });
          EXPECT_TRUE(served) << "the input and the blocks were not all served";
          co_await viewer.end(GetParam());
          const bool released = co_await eventually([&] { return log.count("release_all") >= 1; });
          EXPECT_TRUE(released) << "the session's end did not release the input";
        }
        if (GetParam() != Ending::signaling_lost) {
          co_await eventually([&] { return !world.state->session.current; });
          co_await world.events.send(disconnected());
        }
        const bool ended = co_await eventually([&] { return done; });
        EXPECT_TRUE(ended);
        co_return Status{};
      },
      kWorkers);
  ASSERT_TRUE(result);

  std::set<std::thread::id> loop_threads;
  std::size_t injector_calls = 0;
  std::vector<std::string> elsewhere;
  for (const auto& [what, thread] : log.entries()) {
    if (what == "loop") {
      loop_threads.insert(thread);
      continue;
    }
    ++injector_calls;
    if (thread != starter) elsewhere.push_back(what);
  }
  EXPECT_GE(injector_calls, 7u);
  EXPECT_TRUE(elsewhere.empty()) << "injector calls on another thread than the service loop's: "
                                 << ::testing::PrintToString(elsewhere);
  EXPECT_EQ(loop_threads, std::set<std::thread::id>{starter}) << "the service loop changed threads";
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, InjectorThreadTest,
                         ::testing::Values(Ending::session_end, Ending::session_close, Ending::peer_gone,
                                           Ending::transport_failed, Ending::signaling_lost),
                         [](const ::testing::TestParamInfo<Ending>& info) { return ending_name(info.param); });

}  // namespace
}  // namespace quelto::agent::runtime_model_test
