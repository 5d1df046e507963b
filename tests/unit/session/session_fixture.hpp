#pragma once
// A service loop's state around one session, for the session runner's tests: a data
// directory, the agent's identity and credentials (cheap Argon2id costs), a lockout
// registry, a signaling client whose outgoing envelopes the test reads, the in-memory
// WebRTC fake, manual clocks and a recording notifier. `ViewerSessionTest` adds the loop's
// session work and the test viewer's side of one session.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/service_loop.hpp"
#include "agent/session/admission.hpp"
#include "agent/session/loop_work.hpp"
#include "agent/session/runner.hpp"
#include "common/log.hpp"
#include "crypto/challenge.hpp"
#include "crypto/credentials.hpp"
#include "crypto/frame.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"
#include "support/fake_rtc.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_crypto.hpp"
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

// The lines of `message` in the log, in order, each as its fields "name=value" joined by
// blanks.
inline std::vector<std::string> logged_lines(const log::CaptureSink& logs, std::string_view message) {
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    if (record.message != message) continue;
    std::string line;
    for (const auto& field : record.fields) line += (line.empty() ? "" : " ") + field.name + "=" + field.value;
    lines.push_back(std::move(line));
  }
  return lines;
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

inline constexpr std::string_view kViewerId = "123456789";
inline constexpr std::string_view kViewerFingerprint =
    "sha-256 11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF";

// The viewer's answer: its DTLS fingerprint, and an H.264 codec when it takes video.
inline std::string answer_sdp(bool with_video) {
  std::string sdp = "v=0\r\na=fingerprint:" + std::string(kViewerFingerprint) + "\r\n";
  if (with_video) sdp += "a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n";
  return sdp;
}

// One session "s1" served as the service loop serves it, with the test viewer's side of it:
// the request's admission, the viewer's signals, the session's events, the frames on each
// channel and the key exchange up to the credential challenge.
class ViewerSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    shared_runtime_ = std::shared_ptr<const SessionRuntime>(&runtime_, [](const SessionRuntime*) {});
    add_session_work(work_, shared_runtime_);
  }

  Session* session() { return state_->session.current ? &*state_->session.current : nullptr; }

  // The viewer's connect request admitted: the offer sent, the link made.
  void admit(std::string mode = "attended", std::vector<std::string> capabilities = {"core.v1"}) {
    auto envelope =
        request_envelope(connect_request_payload("s1", std::move(mode), std::move(capabilities)), viewer_from_);
    ASSERT_TRUE(run(io_, handle_connect_request(*state_, runtime_, envelope)));
    link_ = factory_->last_link();
    offer_ = sent().back();
  }
  // A signal from `from` for the current session, handled as the loop would; an ended
  // session goes.
  void signal(std::string type, json::Value payload, std::string from = std::string(kViewerId)) {
    auto envelope = signaling::make_envelope(std::move(type), std::move(payload));
    envelope.from = std::move(from);
    if (!state_->session.current) return;
    auto handled = run(io_, work_.session_signal(*state_, envelope));
    EXPECT_TRUE(handled) << handled.error().to_string();
    if (state_->session.current && has_ended(*state_->session.current)) teardown_session(*state_);
  }
  // Admitted, and the viewer's first answer (without video) taken.
  void admit_and_answer(std::string mode = "attended", std::string first_answer = answer_sdp(false)) {
    admit(std::move(mode));
    signal("answer", {{"session_id", "s1"}, {"sdp", std::move(first_answer)}});
  }
  // Serves every session event now queued, as the loop would, and drops an ended session.
  void pump() {
    for (int round = 0; round < 20; ++round) {
      settle(io_);
      if (!state_->session.rtc_events) return;
      auto polled = state_->session.rtc_events->try_receive();
      if (polled.state != signaling::QueueReceiver<RtcEvent>::Poll::item) return;
      run(io_, work_.rtc_event(*state_, std::move(polled.item)));
    }
  }
  // The frames the agent sent on a channel since the last call.
  std::vector<std::vector<std::uint8_t>> sent_on(rtc::ChannelKind kind) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto all = link_->sent();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].channel == kind) out.push_back(all[i].bytes);
    }
    seen_ = all.size();
    return out;
  }
  // A frame from the viewer on the control channel, served.
  void receive_control(std::span<const std::uint8_t> bytes) {
    link_->receive(rtc::ChannelKind::control, bytes);
    pump();
  }
  void receive_control(std::string_view text) { receive_control(crypto::testing::bytes_of(text)); }

  // What the key exchange binds, as the viewer sees it: `viewer_dtls` is the first
  // fingerprint line of its answer.
  crypto::TranscriptContext transcript_context(std::string_view viewer_dtls = kViewerFingerprint) {
    return crypto::TranscriptContext{1,
                                     "s1",
                                     *crypto::parse_device_id(kViewerId),
                                     *crypto::parse_device_id("987654321"),
                                     std::string(viewer_dtls),
                                     *crypto::dtls_fingerprint_from_sdp(offer_.d["sdp"].get<std::string>()),
                                     {"core.v1"}};
  }

  // Up to `Secured`, channels open and the key exchange done: the viewer holds the challenge.
  // The viewer binds the first fingerprint line of its first answer.
  void secure(std::string mode = "attended", std::string first_answer = answer_sdp(false)) {
    const std::string viewer_dtls = *crypto::dtls_fingerprint_from_sdp(first_answer);
    admit_and_answer(std::move(mode), std::move(first_answer));
    link_->open_channels();
    pump();
    ASSERT_TRUE(session() && session()->handshake);
    viewer_.emplace(crypto::DeviceIdentity::generate(random_), transcript_context(viewer_dtls), random_);
    receive_control(viewer_->init_json());
    auto replies = sent_on(rtc::ChannelKind::control);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(viewer_->take_reply(std::string(replies[0].begin(), replies[0].end())));
    receive_control(viewer_->confirm_json());
    replies = sent_on(rtc::ChannelKind::control);
    ASSERT_EQ(replies.size(), 2u);  // hs done, auth.challenge
    ASSERT_TRUE(viewer_->take_done(std::string(replies[0].begin(), replies[0].end())));
    viewer_keys_.emplace(crypto::new_session_crypto(viewer_->outcome()));
    viewer_control_.emplace(*crypto::take_channel(*viewer_keys_, crypto::ChannelKind::control));
    auto challenge = crypto::testing::open_auth_challenge(viewer_control_->receive, replies[1]);
    ASSERT_TRUE(challenge) << challenge.error().to_string();
    challenge_ = challenge->challenge;
    token_challenge_ = challenge->token;
  }

  // The viewer's sealed proof made from `credential` with this salt and these costs.
  std::vector<std::uint8_t> proof(std::string_view credential, std::span<const std::uint8_t, crypto::kSaltBytes> salt,
                                  const crypto::KdfParams& params, std::uint8_t kind_byte, bool marked) {
    const SecretArray<32> binding = crypto::auth_binding(viewer_keys_->root_key());
    const auto bytes = crypto::testing::viewer_proof(credential, salt, params, challenge_.nonce, kind_byte, binding.span());
    return crypto::testing::seal_proof(viewer_control_->send, bytes, marked);
  }
  // The viewer's sealed proof for `credential`, against the challenge it holds.
  std::vector<std::uint8_t> credential_proof(std::string_view credential) {
    return proof(credential, challenge_.salt, challenge_.params, crypto::kind_byte(challenge_.kind), false);
  }
  // A JSON message of the agent's on the control channel, opened as the viewer reads it.
  json::Value open_reply(const std::vector<std::uint8_t>& frame) {
    auto text = crypto::testing::open_reply(viewer_control_->receive, frame);
    EXPECT_TRUE(text) << text.error().to_string();
    if (!text) return json::Value();
    auto parsed = json::parse_value(*text);
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : json::Value();
  }

  // The `from` of the viewer's connect request: its device ID as the server spelled it.
  std::string viewer_from_ = std::string(kViewerId);
  ServiceWork work_;
  std::shared_ptr<const SessionRuntime> shared_runtime_;
  std::shared_ptr<rtc::FakePeerLink> link_;
  signaling::Envelope offer_;
  std::size_t seen_ = 0;
  std::optional<crypto::testing::ViewerHandshake> viewer_;
  std::optional<crypto::SessionCrypto> viewer_keys_;
  std::optional<crypto::ChannelCipher> viewer_control_;
  crypto::AuthChallenge challenge_;
  std::optional<crypto::testing::TokenChallenge> token_challenge_;  // announced with it
};

}  // namespace quelto::agent::session::testing
