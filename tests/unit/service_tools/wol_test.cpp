#include "agent/wol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "signaling/queue.hpp"
#include "unit/agent/coro_test_util.hpp"

namespace quelto::agent {
namespace {

using ::testing::ElementsAre;
using signaling::Envelope;

constexpr MacAddress kMac{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Records each datagram instead of sending it; answers with `result`.
class RecordingSender final : public platform::DatagramSender {
 public:
  struct Sent {
    platform::Ipv4Address address;
    std::uint16_t port;
    std::vector<std::uint8_t> bytes;
  };
  std::expected<std::size_t, platform::DatagramFailure> send_broadcast(const platform::Ipv4Address& address,
                                                                       std::uint16_t port,
                                                                       std::span<const std::uint8_t> bytes) override {
    sent.push_back({address, port, {bytes.begin(), bytes.end()}});
    if (failure) return std::unexpected(*failure);
    return short_count.value_or(bytes.size());
  }
  std::vector<Sent> sent;
  std::optional<platform::DatagramFailure> failure;
  std::optional<std::size_t> short_count;
};

std::string error_of(const Status& status) { return status ? "" : status.error().to_string(); }

TEST(MacAddress, SeparatorsAndCaseDoNotMatter) {
  for (const char* text : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aabb.ccdd.eeff", "AA BB CC DD EE FF", "aA:bB-cc.DD EE:ff"}) {
    const auto mac = parse_mac(text);
    ASSERT_TRUE(mac) << text;
    EXPECT_EQ(*mac, kMac) << text;
  }
}

TEST(MacAddress, AnythingButTwelveHexDigitsIsRefusedQuotingTheText) {
  for (const char* text : {"AA:BB:CC:DD:EE", "GG:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF:00", "", "AA_BB_CC_DD_EE_FF",
                           "+A:BB:CC:DD:EE:FF"}) {
    const auto mac = parse_mac(text);
    ASSERT_FALSE(mac) << text;
    EXPECT_EQ(mac.error().to_string(), std::string("«") + text + "» no es una dirección MAC");
  }
}

TEST(MagicPacket, SixFfBytesThenTheAddressSixteenTimes) {
  const MagicPacket packet = magic_packet(kMac);
  ASSERT_EQ(packet.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  for (std::size_t copy = 0; copy < 16; ++copy) {
    EXPECT_TRUE(std::equal(kMac.begin(), kMac.end(), packet.begin() + 6 + copy * 6)) << copy;
  }
}

TEST(BroadcastAddress, DottedDecimalOnly) {
  const std::pair<const char*, platform::Ipv4Address> good[] = {
      {"192.168.1.255", {192, 168, 1, 255}}, {"0.0.0.0", {0, 0, 0, 0}}, {"255.255.255.255", {255, 255, 255, 255}},
      {"10.0.0.7", {10, 0, 0, 7}}};
  for (const auto& [text, address] : good) {
    const auto parsed = parse_broadcast(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, address) << text;
  }
  for (const char* text : {"192.168.1", "", "256.1.1.1", "1.2.3.4.5", "01.2.3.4", " 1.2.3.4", "1.2.3.4 ", "a.b.c.d",
                           "1..2.3", "1.2.3.-4", "1.2.3.4."}) {
    const auto parsed = parse_broadcast(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().to_string(), std::string("dirección de difusión inválida: ") + text);
  }
}

TEST(SendMagicPacket, GoesToPortNineOfTheLimitedBroadcastOrTheGivenAddress) {
  log::CaptureSink logs;
  RecordingSender sender;
  ASSERT_TRUE(send_magic_packet("aa-bb-cc-dd-ee-ff", std::nullopt, sender));
  ASSERT_TRUE(send_magic_packet("AA:BB:CC:DD:EE:FF", "192.168.1.255", sender));
  ASSERT_EQ(sender.sent.size(), 2u);
  EXPECT_EQ(sender.sent[0].address, (platform::Ipv4Address{255, 255, 255, 255}));
  EXPECT_EQ(sender.sent[1].address, (platform::Ipv4Address{192, 168, 1, 255}));
  const MagicPacket packet = magic_packet(kMac);
  for (const auto& sent : sender.sent) {
    EXPECT_EQ(sent.port, 9);
    EXPECT_EQ(sent.bytes, std::vector<std::uint8_t>(packet.begin(), packet.end()));
  }
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "paquete mágico enviado");
  EXPECT_EQ(records[0].level, log::Level::info);
  EXPECT_THAT(records[0].fields, ElementsAre(::testing::Field(&log::Field::value, "aa-bb-cc-dd-ee-ff"),
                                             ::testing::Field(&log::Field::value, "255.255.255.255")));
  EXPECT_EQ(records[0].fields[0].name, "mac");
  EXPECT_EQ(records[0].fields[1].name, "destino");
}

TEST(SendMagicPacket, BadInputSendsNothing) {
  RecordingSender sender;
  EXPECT_EQ(error_of(send_magic_packet("AA:BB:CC:DD:EE", std::nullopt, sender)), "«AA:BB:CC:DD:EE» no es una dirección MAC");
  EXPECT_EQ(error_of(send_magic_packet("AA:BB:CC:DD:EE:FF", "192.168.1", sender)),
            "dirección de difusión inválida: 192.168.1");
  EXPECT_EQ(error_of(send_magic_packet("AA:BB:CC:DD:EE:FF", "", sender)), "dirección de difusión inválida: ");
  EXPECT_TRUE(sender.sent.empty());
}

TEST(SendMagicPacket, SocketFailuresNameTheStepAndKeepTheSystemCause) {
  using Step = platform::DatagramFailure::Step;
  const std::pair<Step, const char*> cases[] = {{Step::open_socket, "no se pudo abrir el socket"},
                                                {Step::enable_broadcast, "no se pudo habilitar la difusión"},
                                                {Step::send, "no se pudo mandar el paquete mágico"}};
  for (const auto& [step, text] : cases) {
    RecordingSender sender;
    sender.failure = platform::DatagramFailure{step, Error::from_errno(EACCES)};
    const Status sent = send_magic_packet("AA:BB:CC:DD:EE:FF", std::nullopt, sender);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().outermost(), text);
    EXPECT_EQ(sent.error().root_cause(), Error::from_errno(EACCES).to_string());
  }
  RecordingSender short_sender;
  short_sender.short_count = 60;
  EXPECT_EQ(error_of(send_magic_packet("AA:BB:CC:DD:EE:FF", std::nullopt, short_sender)),
            "el paquete salió incompleto: 60 de 102 bytes");
}

class WolRequestTest : public ::testing::Test {
 protected:
  WolRequestTest() {
    auto [outgoing, receiver] = signaling::make_queue<Envelope>(io_.get_executor(), 32);
    client_.emplace(std::move(outgoing), nullptr);
    outgoing_ = std::move(receiver);
  }

  Status handle(const Envelope& request) {
    return testing::run_coroutine(io_, handle_wol_request(request, *client_, sender_, warnings_));
  }

  std::optional<Envelope> answer() { return outgoing_->try_receive().item; }
  void flush_warnings() { warnings_.flush(); }

  static Envelope request(json::Value payload, std::optional<std::string> from = "viewer-7") {
    Envelope envelope = signaling::make_envelope("wol_request", std::move(payload));
    envelope.from = std::move(from);
    return envelope;
  }

  boost::asio::io_context io_;
  std::optional<signaling::SignalingClient> client_;
  std::optional<signaling::QueueReceiver<Envelope>> outgoing_;
  RecordingSender sender_;
  session::RepeatedWarnings warnings_;
};

TEST_F(WolRequestTest, ASentPacketIsAnsweredToTheRequester) {
  log::CaptureSink logs;
  const Envelope req = request({{"target_device_id", "123456789"}, {"mac", "AA:BB:CC:DD:EE:FF"}, {"extra", 1}});
  ASSERT_TRUE(handle(req));

  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].address, kLimitedBroadcast);
  const auto out = answer();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->t, "wol_result");
  EXPECT_EQ(out->re, req.id);
  EXPECT_EQ(out->to, "viewer-7");
  EXPECT_NE(out->id, req.id);
  EXPECT_THAT(out->id, ::testing::MatchesRegex("m_[a-z0-9]{10}"));
  EXPECT_EQ(json::write(out->d).value(), R"({"sent":true,"target_device_id":"123456789"})");

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].message, "paquete mágico enviado");
  ASSERT_EQ(records[1].fields.size(), 2u);
  EXPECT_EQ(records[1].fields[0].name, "pedido_por");
  EXPECT_EQ(records[1].fields[0].value, "viewer-7");
  EXPECT_EQ(records[1].fields[1].name, "equipo");
  EXPECT_EQ(records[1].fields[1].value, "123456789");
}

TEST_F(WolRequestTest, AFailedWakeIsAnsweredWithItsOutermostMessage) {
  log::CaptureSink logs;
  sender_.failure = platform::DatagramFailure{platform::DatagramFailure::Step::send, Error::from_errno(ENETUNREACH)};
  // The array form holds the three values in order.
  ASSERT_TRUE(handle(request(json::Value::array({"987654321", "AA:BB:CC:DD:EE:FF", "10.1.255.255"}))));
  const auto out = answer();
  ASSERT_TRUE(out);
  EXPECT_EQ(json::write(out->d).value(),
            R"({"reason":"no se pudo mandar el paquete mágico","sent":false,"target_device_id":"987654321"})");
  ASSERT_TRUE(logs.contains("no se pudo despertar el equipo"));
  EXPECT_EQ(logs.records().back().level, log::Level::warn);
  EXPECT_EQ(logs.records().back().fields[0].value,
            "no se pudo mandar el paquete mágico: " + Error::from_errno(ENETUNREACH).to_string());
}

TEST_F(WolRequestTest, ARequestWithoutSenderIsAnsweredToTheEmptyAddress) {
  log::CaptureSink logs;
  ASSERT_TRUE(handle(request({{"target_device_id", "1"}, {"mac", "bad"}, {"broadcast", nullptr}}, std::nullopt)));
  const auto out = answer();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->to, "");
  EXPECT_EQ(json::write(out->d).value(), R"({"reason":"«bad» no es una dirección MAC","sent":false,"target_device_id":"1"})");

  ASSERT_TRUE(handle(request({{"target_device_id", "2"}, {"mac", "AA:BB:CC:DD:EE:FF"}}, std::nullopt)));
  EXPECT_EQ(logs.records().back().fields[0].value, "");
}

// Any registered party can ask, as often as it likes: a flood of failing requests is summed
// up, and every one is still answered.
TEST_F(WolRequestTest, AFloodOfFailedWakesCostsAFewLines) {
  log::CaptureSink logs;
  constexpr int kFlood = 10000;
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(handle(request({{"target_device_id", "1"}, {"mac", "mala-" + std::to_string(i)}})));
    ASSERT_TRUE(answer());
  }
  flush_warnings();
  std::vector<std::string> whole;
  std::uint64_t told = 0;
  for (const auto& record : logs.records()) {
    if (record.message != "no se pudo despertar el equipo") continue;
    ASSERT_EQ(record.fields.size(), 1u);
    if (record.fields[0].name == "error") {
      whole.push_back(record.fields[0].value);
      ++told;
    } else {
      EXPECT_EQ(record.fields[0].name, "repeticiones");
      told += std::stoull(record.fields[0].value);
    }
  }
  EXPECT_EQ(whole, std::vector<std::string>{"«mala-0» no es una dirección MAC"});
  EXPECT_EQ(told, std::uint64_t{kFlood});
  EXPECT_LE(logs.records().size(), 12u);
}

TEST_F(WolRequestTest, AnUnreadableRequestIsTheCallersErrorAndGetsNoAnswer) {
  const Status missing = handle(request({{"target_device_id", "1"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `mac`");
  EXPECT_FALSE(handle(request({{"target_device_id", "1"}, {"mac", 5}})));
  EXPECT_FALSE(handle(request({{"target_device_id", "1"}, {"mac", "AA:BB:CC:DD:EE:FF"}, {"broadcast", 7}})));
  EXPECT_FALSE(answer());
  EXPECT_TRUE(sender_.sent.empty());
}

TEST_F(WolRequestTest, AnAnswerThatCannotBeQueuedIsTheCallersError) {
  outgoing_.reset();  // the connection task has ended
  EXPECT_FALSE(handle(request({{"target_device_id", "1"}, {"mac", "AA:BB:CC:DD:EE:FF"}})));
}

// Passes datagrams for 127.0.0.1 on to a local port; refuses every other destination, so
// nothing can reach a real network.
class LoopbackOnly final : public platform::DatagramSender {
 public:
  explicit LoopbackOnly(std::uint16_t port) : port_(port) {}
  std::expected<std::size_t, platform::DatagramFailure> send_broadcast(const platform::Ipv4Address& address,
                                                                       std::uint16_t port,
                                                                       std::span<const std::uint8_t> bytes) override {
    requested_port = port;
    if (address != platform::Ipv4Address{127, 0, 0, 1}) {
      return std::unexpected(platform::DatagramFailure{platform::DatagramFailure::Step::send, Error("no es 127.0.0.1")});
    }
    return platform::system_datagram_sender().send_broadcast(address, port_, bytes);
  }
  std::uint16_t requested_port = 0;

 private:
  std::uint16_t port_;
};

TEST(SystemDatagramSender, APacketReachesALocalReceiver) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &length), 0);
  timeval wait{5, 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  LoopbackOnly sender(ntohs(local.sin_port));
  ASSERT_TRUE(send_magic_packet("aa:bb:cc:dd:ee:ff", "127.0.0.1", sender));
  EXPECT_EQ(sender.requested_port, 9);

  std::array<std::uint8_t, 200> received{};
  const ssize_t n = ::recv(receiver, received.data(), received.size(), 0);
  ::close(receiver);
  const MagicPacket packet = magic_packet(kMac);
  ASSERT_EQ(n, static_cast<ssize_t>(packet.size()));
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), received.begin()));
}

}  // namespace
}  // namespace quelto::agent
