#include "signaling/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "agent/connect_loop.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "support/async_run.hpp"
#include "support/file_text.hpp"
#include "support/signaling_server.hpp"
#include "support/temp_dir.hpp"

namespace quelto::signaling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using quelto::testing::ServerStep;
using quelto::testing::SignalingServer;
using Transport = SignalingServer::Transport;
using quelto::testing::run_on;
using quelto::testing::TempDir;

constexpr auto kStep = 400ms;       // registration step bound in these tests
constexpr auto kUnit = 5ms;         // one keepalive "second": keepalive_secs 30 gives 150 ms
constexpr auto kPeriod = 30 * kUnit;

std::string nonce_text(const std::array<std::uint8_t, 32>& nonce) { return base64::encode(nonce); }

std::array<std::uint8_t, 32> fresh_nonce() {
  std::array<std::uint8_t, 32> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

// The script of a server that registers the agent and then serves.
std::vector<ServerStep> registering(bool auto_pong = true, std::uint32_t keepalive_secs = 30) {
  return {ServerStep::send_text(quelto::testing::server_hello(nonce_text(fresh_nonce()), keepalive_secs)),
          ServerStep::expect_text(), ServerStep::send_text(quelto::testing::register_ok("123456789")),
          ServerStep::serve(auto_pong)};
}

std::string envelope_of_size(std::size_t size) {
  std::string text = quelto::testing::server_envelope("padding", {{"p", ""}});
  const std::size_t fill = size - text.size();
  return quelto::testing::server_envelope("padding", {{"p", std::string(fill, 'x')}});
}

// Polls the condition until it holds or the time is up.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SignalingTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter(*log::Filter::parse("quelto_signaling=debug")); }
  void TearDown() override { log::set_filter(log::Filter::default_filter()); }

  static SignalingConfig config(std::string url) {
    return {std::move(url), "equipo-prueba", "0.2.0", "host", {"core.v1", "term.v1"}};
  }

  ConnectOptions options(const SignalingServer& server) const {
    ConnectOptions o;
    o.step_timeout = kStep;
    o.keepalive_unit = kUnit;
    o.trust.ca_file = server.ca_file();
    return o;
  }

  struct Attempt {
    Result<SignalingClient> client;
    EventReceiver events;
  };

  Attempt connect(std::string url, ConnectOptions o, std::optional<std::string> device_id = {},
                  bool drop_receiver = false) {
    auto [sender, receiver] = make_event_queue(pool.get_executor());
    if (drop_receiver) receiver.close();
    auto result = run_on(pool, connect_and_register(config(std::move(url)), identity, std::move(device_id),
                                                    std::move(sender), std::move(o)));
    return {std::move(result), std::move(receiver)};
  }
  Attempt connect(const SignalingServer& server) { return connect(server.url(), options(server)); }

  std::optional<SignalingEvent> next(EventReceiver& events, std::chrono::milliseconds timeout = 5s) {
    return run_on(pool, events.receive(), timeout);
  }

  // The next event, which must be a message; its type.
  std::string next_message_type(EventReceiver& events) {
    auto event = next(events);
    if (!event) return "<end>";
    if (auto* m = std::get_if<SignalingEvent::Message>(&event->value)) return m->envelope.t;
    if (auto* d = std::get_if<SignalingEvent::Disconnected>(&event->value)) return "<disconnected: " + d->reason + ">";
    return "<registered>";
  }

  std::string disconnect_reason(EventReceiver& events, std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      auto event = next(events, timeout);
      if (!event) return "<end>";
      if (auto* d = std::get_if<SignalingEvent::Disconnected>(&event->value)) return d->reason;
    }
  }

  void expect_registered(EventReceiver& events) {
    auto first = next(events);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<SignalingEvent::Registered>(first->value));
  }

  asio::thread_pool pool{2};
  crypto::DeviceIdentity identity = crypto::generate_identity();
  log::CaptureSink logs;
};

// ---------------------------------------------------------------- registration

TEST_F(SignalingTest, RegistersWithASignatureThatLibsodiumAccepts) {
  SignalingServer server;
  const auto nonce = fresh_nonce();
  const nlohmann::json ice = nlohmann::json::parse(
      R"([{"urls":["stun:stun.example.test:3478"]},{"urls":["turn:a","turns:b"],"username":"u","credential":"c","expires_at":-1}])");
  server.set_script({ServerStep::send_text(quelto::testing::server_hello(nonce_text(nonce), 45, ice)),
                     ServerStep::expect_text(), ServerStep::send_text(quelto::testing::register_ok("123456789", true)),
                     ServerStep::serve()});
  TempDir dir;
  auto agent = crypto::load_or_create_identity(dir.path());
  ASSERT_TRUE(agent.has_value());
  ASSERT_FALSE(agent->device_id.has_value());

  auto [sender, events] = make_event_queue(pool.get_executor());
  auto client = run_on(pool, connect_and_register(config(server.url()), agent->identity, agent->device_id,
                                                  std::move(sender), options(server)));
  ASSERT_TRUE(client.has_value()) << client.error().to_string();

  auto first = next(events);
  ASSERT_TRUE(first.has_value());
  auto* registered = std::get_if<SignalingEvent::Registered>(&first->value);
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->device_id, "123456789");
  EXPECT_TRUE(registered->assigned);
  ASSERT_EQ(registered->ice_servers.size(), 2u);
  EXPECT_EQ(registered->ice_servers[0], (IceServer{{"stun:stun.example.test:3478"}, {}, {}, {}}));
  EXPECT_EQ(registered->ice_servers[1], (IceServer{{"turn:a", "turns:b"}, "u", "c", -1}));

  // What the agent does with the event: the ID lands in the data directory.
  ASSERT_TRUE(crypto::save_device_id(*agent, registered->device_id).has_value());
  EXPECT_THAT(quelto::testing::read_text(dir.path() / "device_id"), HasSubstr("123456789"));

  // The register message exactly as the server received it.
  const auto texts = server.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts[0].text.starts_with(R"({"v":1,"t":"register","id":"m_)")) << texts[0].text;
  const auto message = nlohmann::json::parse(texts[0].text);
  const auto& d = message["d"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "capabilities", "name", "platform", "protocol_version",
                                            "public_key", "role", "signature"}));
  EXPECT_EQ(d["role"], "host");
  EXPECT_EQ(d["platform"], "windows");
  EXPECT_EQ(d["app_version"], "0.2.0");
  EXPECT_EQ(d["name"], "equipo-prueba");
  EXPECT_EQ(d["protocol_version"], 1);
  EXPECT_EQ(d["capabilities"], nlohmann::json::parse(R"(["core.v1","term.v1"])"));

  // The signature, checked by libsodium directly on those bytes.
  const auto public_key = base64::decode(d["public_key"].get<std::string>());
  const auto signature = base64::decode(d["signature"].get<std::string>());
  ASSERT_TRUE(public_key && signature);
  ASSERT_EQ(public_key->size(), 32u);
  ASSERT_EQ(signature->size(), 64u);
  EXPECT_TRUE(std::equal(public_key->begin(), public_key->end(), agent->identity.public_key().begin()));
  std::vector<std::uint8_t> signed_bytes(kRegisterLabel.begin(), kRegisterLabel.end());
  signed_bytes.insert(signed_bytes.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(crypto_sign_verify_detached(signature->data(), signed_bytes.data(), signed_bytes.size(), public_key->data()), 0);
  signed_bytes.back() ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(signature->data(), signed_bytes.data(), signed_bytes.size(), public_key->data()), 0);

  // The opening handshake carries the RFC 6455 headers and nothing else.
  auto headers = server.handshake_headers();
  std::ranges::sort(headers);
  EXPECT_EQ(headers, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"}));

  EXPECT_TRUE(logs.contains("conectando al signaling"));
  const auto records = logs.records();
  const auto line = std::ranges::find(records, std::string("registrado"), &log::Record::message);
  ASSERT_NE(line, records.end());
  EXPECT_EQ(line->target, kClientTarget);
  EXPECT_EQ(line->fields[0].value, "123 456 789");
  EXPECT_EQ(line->fields[1].value, "true");
}

TEST_F(SignalingTest, SendsTheHeldIdAndSkipsBinaryAndControlFramesWhileRegistering) {
  SignalingServer server;
  server.set_script({ServerStep::send_binary(10), ServerStep::send_ping(), ServerStep::send_pong(),
                     ServerStep::send_text(quelto::testing::server_hello("", 45)), ServerStep::expect_text(),
                     ServerStep::send_binary(3), ServerStep::send_ping(),
                     ServerStep::send_text(quelto::testing::server_envelope("register_ok", {{"device_id", "555666777"}})),
                     ServerStep::serve()});
  auto attempt = connect(server.url(), options(server), "111222333");
  ASSERT_TRUE(attempt.client.has_value()) << attempt.client.error().to_string();
  auto first = next(attempt.events);
  ASSERT_TRUE(first.has_value());
  const auto& registered = std::get<SignalingEvent::Registered>(first->value);
  EXPECT_EQ(registered.device_id, "555666777");
  EXPECT_FALSE(registered.assigned);
  EXPECT_TRUE(registered.ice_servers.empty());

  const auto d = nlohmann::json::parse(server.texts().at(0).text)["d"];
  EXPECT_EQ(d["device_id"], "111222333");
  // An empty nonce: the signature covers the label alone.
  const auto signature = base64::decode(d["signature"].get<std::string>());
  EXPECT_EQ(crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(kRegisterLabel.data()),
                                        kRegisterLabel.size(), identity.public_key().data()),
            0);
}

TEST_F(SignalingTest, RegistersOverTlsWithTheTestCaAndChecksTheHostName) {
  SignalingServer server(Transport::wss);
  server.set_script(registering());
  auto trusted = connect(server);
  ASSERT_TRUE(trusted.client.has_value()) << trusted.client.error().to_string();
  expect_registered(trusted.events);

  // The system's roots do not include the test CA.
  ConnectOptions system_roots = options(server);
  system_roots.trust = {};
  auto untrusted = connect(server.url(), system_roots);
  ASSERT_FALSE(untrusted.client.has_value());
  EXPECT_THAT(untrusted.client.error().to_string(), HasSubstr("conectando a " + server.url() + ": "));
  EXPECT_THAT(untrusted.client.error().to_string(), HasSubstr("certificate verify failed"));

  SignalingServer other_name(Transport::wss, "DNS:otro.example.test,IP:127.0.0.2");
  other_name.set_script(registering());
  auto mismatch = connect(other_name);
  ASSERT_FALSE(mismatch.client.has_value());
  EXPECT_THAT(mismatch.client.error().to_string(), HasSubstr("certificate verify failed"));
}

struct FailureCase {
  const char* name;
  Transport transport;
  std::vector<ServerStep> script;
  std::string error;  // a part of the error text
};

std::vector<FailureCase> failure_cases() {
  using quelto::testing::server_envelope;
  using quelto::testing::server_error;
  using quelto::testing::server_hello;
  const auto hello = ServerStep::send_text(server_hello(nonce_text(fresh_nonce())));
  const auto text = [](std::string t) { return ServerStep::send_text(std::move(t)); };
  nlohmann::json versions = {{"server_version", "x"}, {"protocol_versions", {2, 3}}, {"nonce", ""},
                             {"keepalive_secs", 30}, {"server_time", 0}};
  nlohmann::json no_nonce = versions;
  no_nonce.erase("nonce");
  no_nonce["protocol_versions"] = {1};
  // A valid server_hello one byte over the limit of every later read.
  nlohmann::json padded = nlohmann::json::parse(
      nlohmann::json::parse(server_hello(nonce_text(fresh_nonce())))["d"].dump());
  padded["relleno"] = "";
  const std::size_t padded_size = server_envelope("server_hello", padded).size();
  padded["relleno"] = std::string(kMaxIncomingMessageBytes + 1 - padded_size, 'x');
  const auto verdict = [&](std::string device_id) {
    return std::vector<ServerStep>{hello, ServerStep::expect_text(),
                                   ServerStep::send_text(quelto::testing::register_ok(device_id))};
  };
  const std::string bad_id = "el servidor asignó un device ID que no es de nueve dígitos";
  return {
      {"silent at the WebSocket handshake", Transport::ws, {ServerStep::stall_handshake()},
       "se agotó el tiempo de espera del handshake WebSocket"},
      {"silent at the TLS handshake", Transport::wss, {ServerStep::stall_handshake()},
       "se agotó el tiempo de espera del handshake TLS"},
      {"silent before server_hello", Transport::ws, {}, "se agotó el tiempo de espera de server_hello"},
      {"silent over TLS before server_hello", Transport::wss, {}, "se agotó el tiempo de espera de server_hello"},
      {"silent after register", Transport::ws, {hello, ServerStep::expect_text()},
       "se agotó el tiempo de espera de register_ok"},
      {"binary frames do not extend the wait", Transport::ws,
       {ServerStep::send_binary(1), ServerStep::pause(kStep / 2), ServerStep::send_binary(1),
        ServerStep::pause(kStep / 2), ServerStep::send_binary(1)},
       "se agotó el tiempo de espera de server_hello"},
      {"socket closed before server_hello", Transport::ws, {ServerStep::drop()}, "la conexión terminó"},
      {"socket closed after register", Transport::ws, {hello, ServerStep::expect_text(), ServerStep::drop()},
       "la conexión terminó"},
      {"close frame before server_hello", Transport::ws, {ServerStep::send_close()}, "el servidor cerró la conexión"},
      {"error instead of server_hello", Transport::ws, {text(server_error("X", "y"))},
       "se esperaba server_hello, llegó error"},
      {"text that is not JSON", Transport::ws, {text("hola")}, "syntax error"},
      {"unknown protocol version", Transport::ws, {text(server_envelope("server_hello", versions))},
       "el servidor no habla la versión 1: soporta [2, 3]"},
      {"hello without nonce", Transport::ws, {text(server_envelope("server_hello", no_nonce))}, "missing field `nonce`"},
      {"nonce of bad length", Transport::ws, {text(server_hello("AAE"))},
       "el nonce del server_hello no es base64 válido: base64 inválido"},
      {"URL-safe nonce", Transport::ws, {text(server_hello("-_8="))}, "el nonce del server_hello no es base64 válido"},
      {"registration refused", Transport::ws, {hello, ServerStep::expect_text(), text(server_error("BANNED", "fuera"))},
       "el servidor rechazó el registro: BANNED — fuera"},
      {"pong instead of the verdict", Transport::ws,
       {hello, ServerStep::expect_text(), text(server_envelope("pong", nlohmann::json::object()))},
       "se esperaba register_ok, llegó pong"},
      {"register_ok without device_id", Transport::ws,
       {hello, ServerStep::expect_text(), text(server_envelope("register_ok", {{"assigned", true}}))},
       "missing field `device_id`"},
      {"server_hello over the message limit", Transport::ws, {text(server_envelope("server_hello", padded))},
       "mensaje por encima del tope: 65537 bytes"},
      {"device ID of eight digits", Transport::ws, verdict("12345678"), bad_id},
      {"device ID of ten digits", Transport::ws, verdict("1234567890"), bad_id},
      {"device ID in groups", Transport::ws, verdict("123 456 789"), bad_id},
      {"device ID with an escape sequence", Transport::ws, verdict("12345\x1b[2J"), bad_id},
      {"device ID of other digits", Transport::ws, verdict("１２３４５６７８９"), bad_id},
      {"empty device ID", Transport::ws, verdict(""), bad_id},
  };
}

TEST_F(SignalingTest, EveryFailedRegistrationEndsInItsErrorWithNothingPosted) {
  for (auto& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    SignalingServer server(c.transport);
    server.set_script(c.script);
    const auto started = std::chrono::steady_clock::now();
    auto attempt = connect(server);
    ASSERT_FALSE(attempt.client.has_value());
    EXPECT_THAT(attempt.client.error().to_string(), HasSubstr(c.error));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3 * kStep + 2s);
    EXPECT_EQ(next(attempt.events), std::nullopt);  // the queue ended without an event
  }
}

TEST_F(SignalingTest, ConnectFailuresCarryTheUrlAsContext) {
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  const std::string refused = "ws://127.0.0.1:" + std::to_string(closed_port) + "/ws";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {refused, "conectando a " + refused + ": "},
      {"http://127.0.0.1/ws", "conectando a http://127.0.0.1/ws: URL inválida: esquema no soportado: http"},
      {"ws:///ws", "la URL no tiene host"},
      {"ws://127.0.0.1:99999/ws", "puerto inválido"},
  };
  for (const auto& [url, error] : cases) {
    ConnectOptions o;
    o.step_timeout = kStep;
    auto attempt = connect(url, o);
    ASSERT_FALSE(attempt.client.has_value()) << url;
    EXPECT_THAT(attempt.client.error().to_string(), HasSubstr(error));
    EXPECT_EQ(next(attempt.events), std::nullopt);
  }
}

TEST_F(SignalingTest, ARegistrationWhoseEventReceiverIsGoneStillReturnsAClient) {
  SignalingServer server;
  server.set_script(registering());
  auto attempt = connect(server.url(), options(server), {}, /*drop_receiver=*/true);
  EXPECT_TRUE(attempt.client.has_value());
}

TEST(KeepaliveInterval, IsClampedTo30To60Seconds) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0, 30}, {5, 30}, {29, 30}, {30, 30}, {45, 45}, {60, 60}, {61, 60}, {600, 60}, {4294967295u, 60}};
  for (auto [given, expected] : cases) EXPECT_EQ(keepalive_interval_secs(given), expected) << given;
}

// ---------------------------------------------------------------- connection task

std::vector<std::uint64_t> ping_seqs(const SignalingServer& server) {
  std::vector<std::uint64_t> seqs;
  for (const auto& t : server.texts()) {
    auto j = nlohmann::json::parse(t.text);
    if (j["t"] == "ping") seqs.push_back(j["d"]["seq"].get<std::uint64_t>());
  }
  return seqs;
}

TEST_F(SignalingTest, ASilentServerGetsTwoPingsAndIsGivenUpAtTheThirdTick) {
  SignalingServer server;
  server.set_script(registering(/*auto_pong=*/false, /*keepalive_secs=*/45));
  auto attempt = connect(server);
  ASSERT_TRUE(attempt.client.has_value());
  expect_registered(attempt.events);

  EXPECT_EQ(disconnect_reason(attempt.events), "el servidor no responde");
  const auto given_up = std::chrono::steady_clock::now();
  const auto period = 45 * kUnit;
  EXPECT_EQ(ping_seqs(server), (std::vector<std::uint64_t>{1, 2}));
  // The task starts after the register message arrived: the first ping waits a whole
  // period, the second one more (a late first tick may pull it a few ms earlier), and
  // the third tick, a period later still, gives up.
  const auto texts = server.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_GE(given_up - texts[0].at, 3 * period);
  EXPECT_GE(texts[1].at - texts[0].at, period);
  EXPECT_GE(texts[2].at - texts[1].at, period - 20ms);
  EXPECT_TRUE(texts[1].text.starts_with(R"({"v":1,"t":"ping","id":"m_)")) << texts[1].text;
  EXPECT_EQ(next(attempt.events), std::nullopt);

  const auto records = logs.records();
  const auto line = std::ranges::find(records, std::string("signaling desconectado"), &log::Record::message);
  ASSERT_NE(line, records.end());
  ASSERT_EQ(line->fields.size(), 1u);
  EXPECT_EQ(line->fields[0].name, "motivo");
  EXPECT_EQ(line->fields[0].value, "el servidor no responde");
  EXPECT_TRUE(server.wait_for_disconnect(2s));
}

TEST_F(SignalingTest, PongsKeepTheConnectionAliveAndAreNeverPosted) {
  SignalingServer server;
  server.set_script(registering(/*auto_pong=*/true));
  auto attempt = connect(server);
  ASSERT_TRUE(attempt.client.has_value());
  expect_registered(attempt.events);
  ASSERT_TRUE(server.wait_for_texts(1 + 4, 8 * kPeriod));  // register and four pings, all answered
  EXPECT_EQ(ping_seqs(server), (std::vector<std::uint64_t>{1, 2, 3, 4}));

  server.push(ServerStep::send_text(quelto::testing::server_envelope("PONG", {})));
  EXPECT_EQ(next_message_type(attempt.events), "PONG");  // only the exact type is consumed
}

TEST_F(SignalingTest, WebSocketPingFramesKeepItAliveButBinaryFramesDoNot) {
  SignalingServer pinging;
  pinging.set_script(registering(/*auto_pong=*/false));
  auto alive = connect(pinging);
  ASSERT_TRUE(alive.client.has_value());
  expect_registered(alive.events);

  SignalingServer binary;
  binary.set_script(registering(/*auto_pong=*/false));
  auto silent = connect(binary);
  ASSERT_TRUE(silent.client.has_value());
  expect_registered(silent.events);

  const auto until = std::chrono::steady_clock::now() + 5 * kPeriod;
  while (std::chrono::steady_clock::now() < until) {
    pinging.push(ServerStep::send_ping());
    binary.push(ServerStep::send_binary(16));
    std::this_thread::sleep_for(kPeriod / 3);
  }
  EXPECT_EQ(disconnect_reason(silent.events, 1s), "el servidor no responde");
  EXPECT_EQ(alive.events.try_receive().state, EventReceiver::Poll::empty);
  EXPECT_EQ(ping_seqs(pinging).size(), 5u);  // it kept pinging, one per period
}

TEST_F(SignalingTest, OversizeAndUnreadableTextsAreDroppedButCountAsAnswers) {
  SignalingServer server;
  server.set_script(registering(/*auto_pong=*/false));
  auto attempt = connect(server);
  ASSERT_TRUE(attempt.client.has_value());
  expect_registered(attempt.events);

  // Only texts, each within two periods of the last: the connection stays up.
  server.push(ServerStep::send_text(envelope_of_size(kMaxIncomingMessageBytes + 1)));
  server.push(ServerStep::send_text(std::string(65 * 1024, 'x')));
  server.push(ServerStep::send_text("{no es json"));
  server.push(ServerStep::send_text(envelope_of_size(kMaxIncomingMessageBytes)));
  EXPECT_EQ(next_message_type(attempt.events), "padding");  // exactly 65536 bytes is read
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(kPeriod);
    server.push(ServerStep::send_text("[]"));  // unreadable, still an answer
  }
  const auto unreadable_logged = [&] {
    const auto records = logs.records();
    return std::ranges::count(records, std::string("mensaje ilegible"), &log::Record::message);
  };
  ASSERT_TRUE(eventually([&] { return unreadable_logged() == 5; }));
  EXPECT_EQ(attempt.events.try_receive().state, EventReceiver::Poll::empty);

  std::vector<std::string> oversize;
  std::size_t unreadable = 0;
  for (const auto& r : logs.records()) {
    if (r.message == "mensaje por encima del tope") {
      ASSERT_EQ(r.fields.size(), 1u);
      EXPECT_EQ(r.fields[0].name, "bytes");
      oversize.push_back(r.fields[0].value);
    }
    if (r.message == "mensaje ilegible") {
      ASSERT_EQ(r.fields.size(), 1u);
      EXPECT_EQ(r.fields[0].name, "error");
      ++unreadable;
    }
  }
  EXPECT_EQ(oversize, (std::vector<std::string>{"65537", "66560"}));
  EXPECT_EQ(unreadable, 5u);
}

TEST_F(SignalingTest, TheEndOfTheConnectionIsReportedWithItsReason) {
  const std::vector<std::pair<ServerStep, std::string>> cases = {
      {ServerStep::send_close(), "el servidor cerró"},
      {ServerStep::drop(), "la conexión terminó"},
  };
  for (const auto& [step, reason] : cases) {
    SignalingServer server;
    server.set_script(registering());
    auto attempt = connect(server);
    ASSERT_TRUE(attempt.client.has_value());
    expect_registered(attempt.events);
    server.push(ServerStep::send_text(quelto::testing::server_envelope("connect_request", {{"session_id", "s"}})));
    server.push(step);
    EXPECT_EQ(next_message_type(attempt.events), "connect_request");
    EXPECT_EQ(disconnect_reason(attempt.events), reason);
    EXPECT_EQ(next(attempt.events), std::nullopt);

    auto sent = run_on(pool, attempt.client->send(make_envelope("ping", nullptr)));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().to_string(), "la conexión de signaling se cerró");
  }
}

TEST_F(SignalingTest, QueuedEnvelopesReachTheServerInOrder) {
  SignalingServer server;
  server.set_script(registering());
  auto attempt = connect(server);
  ASSERT_TRUE(attempt.client.has_value());
  const SignalingClient& client = *attempt.client;
  auto sent = run_on(pool, [](const SignalingClient& c) -> asio::awaitable<bool> {
    for (int i = 0; i < 100; ++i) {
      Envelope e = make_envelope("wol_result", {{"n", i}}).with_re("m_0000000000").with_to("987654321");
      const auto sent = co_await c.send(std::move(e));  // not in the condition (GCC 12)
      if (!sent) co_return false;
    }
    co_return true;
  }(client));
  EXPECT_TRUE(sent);
  const auto results_arrived = [&] {
    const auto texts = server.texts();
    return std::ranges::count_if(texts, [](const auto& t) { return t.text.find(R"("t":"wol_result")") != std::string::npos; });
  };
  ASSERT_TRUE(eventually([&] { return results_arrived() == 100; }));  // pings may come in between
  int expected = 0;
  for (const auto& t : server.texts()) {
    auto j = nlohmann::json::parse(t.text);
    if (j["t"] != "wol_result") continue;
    EXPECT_EQ(j["d"]["n"], expected++);
    EXPECT_EQ(j["to"], "987654321");
  }
  EXPECT_EQ(expected, 100);
}

TEST_F(SignalingTest, AServerThatStopsReadingLosesTheConnectionAtTheWriteDeadline) {
  for (const Transport transport : {Transport::ws, Transport::wss}) {
    SCOPED_TRACE(transport == Transport::ws ? "ws" : "wss");
    SignalingServer server(transport);
    // Registers the agent, then reads nothing more.
    server.set_script({ServerStep::send_text(quelto::testing::server_hello(nonce_text(fresh_nonce()))),
                       ServerStep::expect_text(), ServerStep::send_text(quelto::testing::register_ok("123456789"))});
    ConnectOptions o = options(server);
    o.keepalive_unit = 1s;  // no ping in the way: only the writes can notice
    auto attempt = connect(server.url(), o);
    ASSERT_TRUE(attempt.client.has_value());
    expect_registered(attempt.events);

    // Enough to fill the socket buffers of both ends and then the outgoing queue.
    const SignalingClient& client = *attempt.client;
    json::Value payload = json::Value::object();
    payload["p"] = std::string(60 * 1024, 'x');
    auto sender = [](const SignalingClient& c, json::Value filler) -> asio::awaitable<std::string> {
      for (int i = 0; i < 2000; ++i) {
        Envelope envelope = make_envelope("relleno", filler);
        const auto sent = co_await c.send(std::move(envelope));
        if (!sent) co_return sent.error().to_string();
      }
      co_return std::string("todo enviado");
    };
    auto sending = asio::co_spawn(pool, sender(client, std::move(payload)), asio::use_future);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(disconnect_reason(attempt.events, 10s), "error escribiendo: se agotó el tiempo de espera escribiendo");
    EXPECT_LT(std::chrono::steady_clock::now() - started, kStep + 3s);
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready) << "a sender still waits for room";
    EXPECT_EQ(sending.get(), "la conexión de signaling se cerró");
  }
}

// The write deadline bounds writes only: a quiet server, silent for longer than the
// deadline but within its keepalive, keeps the connection however reads and writes met.
TEST_F(SignalingTest, TheWriteDeadlineNeverCutsAQuietServerShort) {
  SignalingServer server;
  server.set_script(registering());
  ConnectOptions o = options(server);
  o.keepalive_unit = 1s;  // pings every 30 s: the silence below is well within
  auto attempt = connect(server.url(), o);
  ASSERT_TRUE(attempt.client.has_value());
  expect_registered(attempt.events);

  const SignalingClient& client = *attempt.client;
  for (int round = 0; round < 20; ++round) {
    // Messages both ways at once, so that writes fall between the reads.
    for (int i = 0; i < 4; ++i) server.push(ServerStep::send_text(quelto::testing::server_envelope("answer", {})));
    auto sent = run_on(pool, [](const SignalingClient& c) -> asio::awaitable<bool> {
      for (int i = 0; i < 30; ++i) {
        Envelope e = make_envelope("ice_candidate", {{"n", i}});
        const auto queued = co_await c.send(std::move(e));
        if (!queued) co_return false;
      }
      co_return true;
    }(client));
    ASSERT_TRUE(sent);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(next_message_type(attempt.events), "answer");
  }
  std::this_thread::sleep_for(3 * kStep);
  EXPECT_EQ(attempt.events.try_receive().state, EventReceiver::Poll::empty) << "the connection ended";
  server.push(ServerStep::send_text(quelto::testing::server_envelope("offer", {})));
  EXPECT_EQ(next_message_type(attempt.events), "offer");
}

TEST_F(SignalingTest, AFullEventQueueHoldsTheTaskBackWithoutLosingMessages) {
  SignalingServer server;
  server.set_script(registering());
  auto attempt = connect(server);
  ASSERT_TRUE(attempt.client.has_value());
  expect_registered(attempt.events);
  constexpr int kMessages = 3 * static_cast<int>(kEventQueueCapacity);
  for (int i = 0; i < kMessages; ++i)
    server.push(ServerStep::send_text(quelto::testing::server_envelope("m" + std::to_string(i), {})));
  std::this_thread::sleep_for(3 * kPeriod);  // nobody reads meanwhile
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(next_message_type(attempt.events), "m" + std::to_string(i));
}

TEST_F(SignalingTest, AnAbortedTaskPostsAndLogsNothing) {
  SignalingServer server;
  server.set_script(registering());
  auto attempt = connect(server);
  ASSERT_TRUE(attempt.client.has_value());
  expect_registered(attempt.events);
  attempt.client->abort();
  EXPECT_EQ(next(attempt.events), std::nullopt);
  EXPECT_TRUE(server.wait_for_disconnect(2s));
  EXPECT_FALSE(logs.contains("signaling desconectado"));
  auto sent = run_on(pool, attempt.client->send(make_envelope("ping", nullptr)));
  EXPECT_FALSE(sent.has_value());
}

TEST_F(SignalingTest, TheTaskEndsWhenNobodyListensAnyMore) {
  SignalingServer server;
  server.set_script(registering());
  auto attempt = connect(server);
  ASSERT_TRUE(attempt.client.has_value());
  attempt.events.close();
  server.push(ServerStep::send_text(quelto::testing::server_envelope("answer", {})));
  EXPECT_TRUE(server.wait_for_disconnect(2s));
  const auto records = logs.records();
  const auto line = std::ranges::find(records, std::string("signaling desconectado"), &log::Record::message);
  ASSERT_NE(line, records.end());
  EXPECT_EQ(line->fields[0].value, "el agente dejó de escuchar");
}

// ---------------------------------------------------------------- the write deadline

// The WebSocket layer writes on its own: the pong to each ping of the server, the reply
// to a close frame, TLS records inside a read. Those writes meet the task's all the time.
class WriteDeadlineTest : public SignalingTest, public ::testing::WithParamInterface<Transport> {
 protected:
  // Registers the agent and then pings it every `every`, with the largest payload a pong
  // must echo, reading nothing more.
  static std::vector<ServerStep> pinging_without_reading(std::chrono::milliseconds every) {
    return {ServerStep::send_text(quelto::testing::server_hello(nonce_text(fresh_nonce()), 30)),
            ServerStep::expect_text(), ServerStep::send_text(quelto::testing::register_ok("123456789")),
            ServerStep::keep_pinging(every, 125)};
  }
};

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::ws ? "ws" : "wss";
}

// Rounds of traffic both ways with the server pinging all along, each followed by a
// quiet spell longer than the deadline in which only the server's pings and the layer's
// pongs pass. A write deadline that reached a read while a write of the task met a pong
// would cut the connection in that spell (steady traffic keeps clearing it); with the
// product's own deadline no read may be cut short.
TEST_P(WriteDeadlineTest, APingingServerKeepsAConnectionThatWritesForAMinute) {
  SignalingServer server(GetParam());
  server.set_script(registering());
  ConnectOptions o = options(server);
  o.step_timeout = kRegistrationStepTimeout;
  o.keepalive_unit = 1s;  // the server's pings keep the connection alive
  auto attempt = connect(server.url(), o);
  ASSERT_TRUE(attempt.client.has_value()) << attempt.client.error().to_string();
  expect_registered(attempt.events);
  const SignalingClient& client = *attempt.client;

  const auto started = std::chrono::steady_clock::now();
  const auto still_connected = [&] {
    auto event = attempt.events.try_receive();
    if (!event.item) return ::testing::AssertionSuccess();
    const auto* ended = std::get_if<SignalingEvent::Disconnected>(&event.item->value);
    return ::testing::AssertionFailure()
           << "after " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
           << " s: " << (ended ? ended->reason : "an unexpected event");
  };
  int sent = 0;
  for (int round = 0; round < 4; ++round) {
    const auto traffic_until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < traffic_until) {
      server.push(ServerStep::send_ping());
      server.push(ServerStep::send_ping());
      Envelope candidate = make_envelope("ice_candidate", {{"n", sent}});
      const auto queued = run_on(pool, client.send(std::move(candidate)));
      ASSERT_TRUE(still_connected());
      ASSERT_TRUE(queued);
      ++sent;
      std::this_thread::sleep_for(1ms);
    }
    const auto quiet_until = std::chrono::steady_clock::now() + kRegistrationStepTimeout + 1s;
    while (std::chrono::steady_clock::now() < quiet_until) {
      server.push(ServerStep::send_ping());
      std::this_thread::sleep_for(1s);
      ASSERT_TRUE(still_connected());
    }
  }
  server.push(ServerStep::send_text(quelto::testing::server_envelope("offer", {})));
  EXPECT_EQ(next_message_type(attempt.events), "offer");
  const auto candidates = [&] {
    const auto texts = server.texts();
    return std::ranges::count_if(texts, [](const auto& t) { return t.text.find(R"("t":"ice_candidate")") != std::string::npos; });
  };
  EXPECT_TRUE(eventually([&] { return candidates() == sent; }));
}

struct StopLoop {};

// The server keeps pinging but reads nothing: the layer's pongs fill the socket buffers
// and the task's next write waits behind the pong that no longer fits. The connection
// must end at the deadline, and the connect loop start a new one, instead of the task
// waiting for good inside a write.
TEST_P(WriteDeadlineTest, AServerThatPingsButStopsReadingIsLeftAtTheDeadlineAndTheAgentReconnects) {
  constexpr auto kDeadline = 2s;
  // What a loaded machine may add to a span measured below, sanitizers included: filling
  // the buffers took up to 4.3 s under AddressSanitizer with sixteen busy processes and
  // ten runs of this test at once.
  constexpr auto kSlack = 15s;
  SignalingServer server(GetParam());
  server.set_script(pinging_without_reading(0ms));
  server.take_little_unread_data();
  ConnectOptions o = options(server);
  o.step_timeout = kDeadline;
  o.keepalive_unit = 1s;  // no ping of the agent's own in the way

  TempDir dir("quelto-signaling");
  agent::AgentState agent{
      .config = {},
      .identity = *crypto::load_or_create_identity(dir.path()),
      .credentials = *crypto::load_credentials(dir.path(), crypto::kTrustTokenKdfParams),
      .lockout = {},
  };
  agent.config.signal = server.url();
  agent.config.name = "equipo-prueba";
  agent.config.data_dir = dir.path();

  struct Pass {
    std::chrono::steady_clock::time_point ended;
    std::string reason;
  };
  std::vector<Pass> passes;
  std::chrono::steady_clock::time_point reconnected;
  std::vector<std::chrono::milliseconds> waits;
  // A little traffic of the agent's own, so that its writes meet the pongs; ends once
  // the task has ended.
  const auto candidates = [](const SignalingClient& client) -> asio::awaitable<void> {
    for (int n = 0;; ++n) {
      Envelope envelope = make_envelope("ice_candidate", {{"n", n}});
      const auto sent = co_await client.send(std::move(envelope));
      if (!sent) co_return;
      asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  const auto until_disconnected = [](EventReceiver& events, Pass& pass) -> asio::awaitable<void> {
    for (;;) {
      auto event = co_await events.receive();
      if (!event) co_return;
      if (auto* d = std::get_if<SignalingEvent::Disconnected>(&event->value)) {
        pass.ended = std::chrono::steady_clock::now();
        pass.reason = d->reason;
        co_return;
      }
    }
  };
  SeededRandom random(1);
  std::ostringstream console;
  agent::ConnectLoopSeams seams{
      .connect = [&](SignalingConfig config, const crypto::DeviceIdentity& identity,
                     std::optional<std::string> device_id, EventSender events) {
        return connect_and_register(std::move(config), identity, std::move(device_id), std::move(events), o);
      },
      .serve = [&](agent::ServiceState& state) -> asio::awaitable<void> {
        auto registered = co_await state.signal_events->receive();
        if (!passes.empty()) {  // registered again: the agent reconnected
          reconnected = std::chrono::steady_clock::now();
          throw StopLoop{};
        }
        passes.emplace_back();
        using namespace asio::experimental::awaitable_operators;
        co_await (candidates(state.signaling) && until_disconnected(*state.signal_events, passes.back()));
      },
      .sleep = [&](std::chrono::milliseconds delay) -> asio::awaitable<void> {
        waits.push_back(delay);
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      },
      .random = random,
      .console = console,
  };
  // Last, so that a loop left waiting is torn down while everything it uses still exists.
  asio::thread_pool loop_pool(2);
  auto loop = asio::co_spawn(loop_pool, agent::run_connect_loop(agent, seams), asio::use_future);
  // Only a guard against a loop that hangs; the spans that matter are checked below.
  ASSERT_EQ(loop.wait_for(60s), std::future_status::ready)
      << "the connection task never ended, or the loop never connected again";
  EXPECT_THROW(loop.get(), StopLoop);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_THAT(passes[0].reason, HasSubstr("se agotó el tiempo de espera escribiendo"));
  // From the server's last read, the register message: the writes that can be held up
  // all start after it, and the first one held up waits out the deadline. The pongs fill
  // the buffers in between.
  const auto texts = server.texts();
  ASSERT_FALSE(texts.empty());
  const auto lasted = passes[0].ended - texts[0].at;
  EXPECT_GE(lasted, kDeadline);
  EXPECT_LT(lasted, kDeadline + kSlack);
  // The loop waited its first second and registered again at once.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms}));
  const auto back = reconnected - passes[0].ended;
  EXPECT_GE(back, 1s);
  EXPECT_LT(back, 1s + kSlack);
  EXPECT_EQ(server.connections(), 2u);
}

// A close frame makes the layer answer it and wait for the server to end the TCP
// connection; a server that never does holds every later write inside the layer. The
// task's next ping is bounded all the same.
TEST_P(WriteDeadlineTest, AWriteHeldBehindAnUnfinishedClosingHandshakeEndsAtTheDeadline) {
  SignalingServer server(GetParam());
  server.set_script({ServerStep::send_text(quelto::testing::server_hello(nonce_text(fresh_nonce()), 30)),
                     ServerStep::expect_text(), ServerStep::send_text(quelto::testing::register_ok("123456789")),
                     ServerStep::bare_close()});
  auto attempt = connect(server);
  ASSERT_TRUE(attempt.client.has_value()) << attempt.client.error().to_string();
  const auto started = std::chrono::steady_clock::now();
  expect_registered(attempt.events);
  EXPECT_THAT(disconnect_reason(attempt.events, 10s), HasSubstr("se agotó el tiempo de espera escribiendo"));
  // The first ping goes out one period after the start and waits out the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPeriod + kStep + 2s);
}

INSTANTIATE_TEST_SUITE_P(Transports, WriteDeadlineTest, ::testing::Values(Transport::ws, Transport::wss),
                         transport_name);

}  // namespace
}  // namespace quelto::signaling
