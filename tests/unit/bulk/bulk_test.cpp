#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "bulk_fixture.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"

namespace quelto::agent::session {
namespace {

using testing::binary_frame;
using testing::bytes_of;
using testing::FakeSession;
using testing::message_frame;
using testing::run;
using testing::TempDir;

class BulkHandlerTest : public ::testing::Test {
 protected:
  Status handle(const std::vector<std::uint8_t>& frame) { return run(io, handle_bulk_frame(session, frame)); }
  std::string hash_of(std::string_view s) {
    std::array<std::uint8_t, 32> d{};
    crypto_hash_sha256(d.data(), reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return base64::encode(d);
  }

  boost::asio::io_context io;
  TempDir data;
  TempDir host;  // the host's own files, outside the agent's data
  FakeSession session{io, data.path()};
  log::CaptureSink logs;
};

TEST_F(BulkHandlerTest, WithoutFileTransferEveryFrameIsDroppedUnopened) {
  session.file_transfer = false;
  EXPECT_TRUE(handle(message_frame("tunnel.open", {{"tunnel_id", "t"}})));
  EXPECT_EQ(session.frames_opened, 0);
  EXPECT_TRUE(session.sent.empty());
  EXPECT_TRUE(logs.contains("archivo descartado: la sesión no tiene el permiso"));
  session.file_transfer = true;
  session.is_authenticated = false;
  EXPECT_TRUE(handle(message_frame("file.list", nullptr)));
  EXPECT_EQ(session.frames_opened, 0);
}

TEST_F(BulkHandlerTest, WithoutCipherFramesAreDroppedSilently) {
  session.has_cipher = false;
  EXPECT_TRUE(handle(message_frame("file.list", nullptr)));
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(BulkHandlerTest, AFrameThatDoesNotOpenEndsTheSession) {
  EXPECT_TRUE(handle({}));
  EXPECT_EQ(session.ended_with, "frame de bulk inválido");
  EXPECT_TRUE(logs.contains("frame de bulk inválido"));
}

TEST_F(BulkHandlerTest, UnreadableJsonIsTheHandlersError) {
  EXPECT_FALSE(handle({1, '{'}));
  EXPECT_FALSE(handle(binary_frame("x", nullptr, {}) = std::vector<std::uint8_t>{2, 0, 0}));  // empty header
  EXPECT_TRUE(handle({2, 0, 9, '{'}));  // shorter than its header: dropped
  EXPECT_TRUE(handle({2, 0}));
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(BulkHandlerTest, UnknownAndMisplacedTypesAreIgnored) {
  log::set_filter(*log::Filter::parse("debug"));
  EXPECT_TRUE(handle(testing::json_frame(json::Value::array())));
  EXPECT_TRUE(handle(message_frame("file.chunk", nullptr)));
  EXPECT_TRUE(handle(message_frame("tunnel.data", nullptr)));
  EXPECT_TRUE(handle(binary_frame("file.list", nullptr, {})));
  EXPECT_TRUE(session.sent.empty());
  int ignored = 0;
  for (const auto& r : logs.records()) ignored += r.message == "mensaje de bulk ignorado";
  EXPECT_EQ(ignored, 3);
  log::set_filter(log::Filter::default_filter());
}

TEST_F(BulkHandlerTest, ReceivesAFileThroughTheChannel) {
  const std::string content(20'000, 'q');
  ASSERT_TRUE(handle(message_frame("file.offer", {{"transfer_id", "t"}, {"name", "a.txt"}, {"size", "20000"},
                                                  {"hash", hash_of(content)}, {"chunk_size", 16384}})));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(handle(binary_frame("file.chunk", {{"transfer_id", "t"}}, bytes_of(std::string_view(content).substr(i * 2500, 2500)))));
  }
  ASSERT_TRUE(handle(message_frame("file.complete", {{"transfer_id", "t"}, {"ok", true}})));
  EXPECT_EQ(session.sent_types(), (std::vector<std::string>{"file.accept", "file.ack", "file.complete"}));
  EXPECT_EQ(session.sent.back().header.payload["saved_as"], "a.txt");
  // A second complete for the finished transfer changes nothing and says nothing.
  ASSERT_TRUE(handle(message_frame("file.complete", {{"transfer_id", "t"}})));
  EXPECT_EQ(session.sent.size(), 3u);
}

TEST_F(BulkHandlerTest, ACutTransferIsReportedWithFileCancel) {
  ASSERT_TRUE(handle(message_frame("file.offer", {{"transfer_id", "t"}, {"name", "a"}, {"size", "1"}, {"hash", "h"}, {"chunk_size", 1}})));
  ASSERT_TRUE(handle(binary_frame("file.chunk", {{"transfer_id", "t"}}, bytes_of("dos"))));
  ASSERT_EQ(session.sent.size(), 2u);
  EXPECT_EQ(session.sent[1].header.type, "file.cancel");
  EXPECT_EQ(session.sent[1].header.payload,
            (json::Value{{"reason", "el archivo t mandó más bytes de los que prometió"}, {"transfer_id", "t"}}));
  EXPECT_TRUE(logs.contains("transferencia cortada"));
}

TEST_F(BulkHandlerTest, AnUnreadableOfferIsAnError) {
  auto r = handle(message_frame("file.offer", {{"transfer_id", "t"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "file.offer inválido");
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(BulkHandlerTest, SendsARequestedFileThroughTheWindow) {
  const auto path = host / "salida.bin";
  std::ofstream(path) << std::string(300'000, 'p');
  ASSERT_TRUE(handle(message_frame("file.request", {{"transfer_id", "t"}, {"path", path.string()}})));
  ASSERT_EQ(session.sent_types(), (std::vector<std::string>{"file.offer"}));
  ASSERT_TRUE(handle(message_frame("file.accept", {{"transfer_id", "t"}, {"accepted", true}})));
  EXPECT_EQ(session.sent.size(), 17u);
  ASSERT_TRUE(handle(message_frame("file.ack", {{"transfer_id", "t"}})));
  EXPECT_EQ(session.sent.size(), 21u);  // chunks 16 to 18 (300000 bytes make 19), then complete
  EXPECT_EQ(session.sent.back().header.type, "file.complete");
  ASSERT_TRUE(handle(message_frame("file.complete", {{"transfer_id", "t"}, {"ok", true}})));
  EXPECT_TRUE(logs.contains("el visor confirmó el archivo que le mandamos"));
}

TEST_F(BulkHandlerTest, AFailedSendCancelsTheOutgoingTransfer) {
  const auto path = host / "salida.bin";
  std::ofstream(path) << std::string(100'000, 'p');
  ASSERT_TRUE(handle(message_frame("file.request", {{"transfer_id", "t"}, {"path", path.string()}})));
  session.fail_sends_after = 3;  // the offer and two chunks go, then the channel fails
  EXPECT_FALSE(handle(message_frame("file.accept", {{"transfer_id", "t"}, {"accepted", true}})));
  EXPECT_FALSE(session.transfers.has_outgoing("t"));
  EXPECT_TRUE(logs.contains("transferencia cortada"));
}

// The viewer may use one id for a push and a fetch at once: a failure while sending ends
// only the fetch, and the push goes on with its partial file.
TEST_F(BulkHandlerTest, AFailedSendLeavesAnIncomingTransferOfTheSameId) {
  const std::string pushed = "llega";
  const auto offer_push = [&](const std::string& name) {
    ASSERT_TRUE(handle(message_frame("file.offer", {{"transfer_id", "t"}, {"name", name}, {"size", "5"},
                                                    {"hash", hash_of(pushed)}, {"chunk_size", 5}})));
    ASSERT_EQ(session.sent.back().header.payload["accepted"], true);
  };
  const auto push_goes_on = [&](const std::string& name) {
    EXPECT_TRUE(session.transfers.has_incoming("t"));
    EXPECT_TRUE(std::filesystem::exists(data / "descargas" / (name + ".parcial")));
    session.fail_sends_after.reset();
    session.limit = 262144;
    ASSERT_TRUE(handle(binary_frame("file.chunk", {{"transfer_id", "t"}}, bytes_of(pushed))));
    ASSERT_TRUE(handle(message_frame("file.complete", {{"transfer_id", "t"}})));
    EXPECT_EQ(session.sent.back().header.payload["saved_as"], name);
  };

  // A chunk that cannot be sent.
  const auto path = host / "salida.bin";
  std::ofstream(path) << std::string(100'000, 'p');
  offer_push("uno.txt");
  ASSERT_TRUE(handle(message_frame("file.request", {{"transfer_id", "t"}, {"path", path.string()}})));
  session.fail_sends_after = session.sent.size() + 2;
  EXPECT_FALSE(handle(message_frame("file.accept", {{"transfer_id", "t"}, {"accepted", true}})));
  EXPECT_FALSE(session.transfers.has_outgoing("t"));
  push_goes_on("uno.txt");

  // An offer larger than the viewer takes.
  session.sent.clear();
  const auto long_name = host / (std::string(150, 'n') + ".bin");
  std::ofstream(long_name) << "x";
  offer_push("dos.txt");
  session.limit = sealed_size_bound(session.sent.back()) + 100;
  ASSERT_TRUE(handle(message_frame("file.request", {{"transfer_id", "t"}, {"path", long_name.string()}})));
  EXPECT_EQ(session.sent.back().header.type, "file.cancel");
  EXPECT_FALSE(session.transfers.has_outgoing("t"));
  push_goes_on("dos.txt");
}

TEST_F(BulkHandlerTest, TheAgentsOwnFilesAreNeverSentButItsDownloadsAre) {
  std::ofstream(data / "device.key") << "secreto";
  std::filesystem::create_directories(data / "descargas");
  std::ofstream(data / "descargas" / "recibido.txt") << "de un visor";
  std::filesystem::create_symlink(data / "device.key", host / "enlace");
  for (const auto& path : {data / "device.key", host / "enlace"}) {
    session.sent.clear();
    ASSERT_TRUE(handle(message_frame("file.request", {{"transfer_id", "t"}, {"path", path.string()}})));
    ASSERT_EQ(session.sent_types(), (std::vector<std::string>{"file.cancel"})) << path;
    EXPECT_EQ(session.sent[0].header.payload["reason"], "no se pudo abrir " + path.string());
  }
  session.sent.clear();
  ASSERT_TRUE(handle(message_frame("file.request", {{"transfer_id", "t"}, {"path", (data / "descargas" / "recibido.txt").string()}})));
  EXPECT_EQ(session.sent_types(), (std::vector<std::string>{"file.offer"}));
}

TEST_F(BulkHandlerTest, AnUnusableRequestIsAnsweredWithFileCancel) {
  ASSERT_TRUE(handle(message_frame("file.request", {{"transfer_id", "t"}, {"path", data.path().string()}})));
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].header.type, "file.cancel");
  EXPECT_EQ(session.sent[0].header.payload["reason"], "no se pudo abrir " + data.path().string());
  EXPECT_TRUE(logs.contains("no se pudo ofrecer el archivo"));
}

TEST_F(BulkHandlerTest, AcceptWithoutTrueCancels) {
  const auto path = host / "f";
  std::ofstream(path) << "x";
  for (const json::Value& accepted : {json::Value("yes"), json::Value(1), json::Value(nullptr), json::Value(false)}) {
    session.sent.clear();
    ASSERT_TRUE(handle(message_frame("file.request", {{"transfer_id", "t"}, {"path", path.string()}})));
    ASSERT_EQ(session.sent_types(), (std::vector<std::string>{"file.offer"}));
    ASSERT_TRUE(session.transfers.has_outgoing("t"));
    ASSERT_TRUE(handle(message_frame("file.accept", {{"transfer_id", "t"}, {"accepted", accepted}})));
    EXPECT_FALSE(session.transfers.has_outgoing("t")) << accepted.dump();
    EXPECT_EQ(session.sent.size(), 1u) << accepted.dump();  // nothing after the offer
  }
  // Missing altogether.
  session.sent.clear();
  ASSERT_TRUE(handle(message_frame("file.request", {{"transfer_id", "t"}, {"path", path.string()}})));
  ASSERT_TRUE(handle(message_frame("file.accept", {{"transfer_id", "t"}})));
  EXPECT_FALSE(session.transfers.has_outgoing("t"));
  EXPECT_EQ(session.sent.size(), 1u);
}

TEST_F(BulkHandlerTest, ListingsThatDoNotFitAreAnsweredEmpty) {
  for (int i = 0; i < 50; ++i) std::ofstream(data / ("archivo-con-un-nombre-largo-" + std::to_string(i))) << "x";
  ASSERT_TRUE(handle(message_frame("file.list", {{"path", data.path().string()}})));
  EXPECT_EQ(session.sent.back().header.payload["entries"].size(), 50u);
  session.limit = 2000;
  ASSERT_TRUE(handle(message_frame("file.list", {{"path", data.path().string()}})));
  EXPECT_EQ(session.sent.back().header.payload, (json::Value{{"entries", json::Value::array()}, {"path", data.path().string()}}));
  EXPECT_LE(sealed_size_bound(session.sent.back()), 2000u);
  EXPECT_TRUE(logs.contains("el listado no cabe en un mensaje del visor"));
  // No payload at all lists the roots.
  ASSERT_TRUE(handle(message_frame("file.list", nullptr)));
  EXPECT_EQ(session.sent.back().header.payload["path"], "");
}

TEST_F(BulkHandlerTest, TunnelsNeedTheirPermission) {
  session.tunnels_allowed = false;
  ASSERT_TRUE(handle(message_frame("tunnel.open", {{"tunnel_id", "x"}, {"transfer_id", "y"}})));
  EXPECT_EQ(session.sent.back().header.payload,
            (json::Value{{"ok", false}, {"reason", "esta sesión no tiene permiso para abrir túneles"}, {"tunnel_id", "y"}}));
  EXPECT_TRUE(logs.contains("túnel rechazado: la sesión no tiene el permiso"));
  ASSERT_TRUE(handle(binary_frame("tunnel.data", {{"tunnel_id", "y"}, {"stream_id", 1}}, bytes_of("x"))));
  EXPECT_EQ(session.sent.size(), 1u);  // data dropped silently
  ASSERT_TRUE(handle(message_frame("tunnel.close", {{"tunnel_id", "y"}})));  // needs file_transfer only
  EXPECT_TRUE(logs.contains("túnel cerrado"));

  session.tunnels_allowed = true;
  ASSERT_TRUE(handle(message_frame("tunnel.open", {{"tunnel_id", "x"}, {"transfer_id", "y"}, {"remote_port", 22}})));
  EXPECT_EQ(session.sent.back().header.payload, (json::Value{{"ok", true}, {"tunnel_id", "y"}}));  // registered under y
  EXPECT_TRUE(session.tunnel_registry.target("y"));
  ASSERT_TRUE(handle(message_frame("tunnel.open", {{"tunnel_id", "z"}, {"remote_port", 70000}})));
  EXPECT_EQ(session.sent.back().header.payload["reason"], "el puerto del túnel no es válido");
  EXPECT_FALSE(session.tunnel_registry.target("z"));

  ASSERT_TRUE(handle(binary_frame("tunnel.data", {{"tunnel_id", "nadie"}, {"stream_id", 4}}, bytes_of("x"))));
  EXPECT_EQ(session.sent.back().header.type, "tunnel.data");
  EXPECT_EQ(session.sent.back().header.payload, (json::Value{{"stream_id", 4}, {"tunnel_id", "nadie"}}));
}

TEST(BulkMessageId, TransferIdBeforeTunnelId) {
  auto id = [](const char* text) { return bulk_message_id(json::parse(text).value()); };
  EXPECT_EQ(id(R"({"transfer_id":"a","tunnel_id":"b"})"), "a");
  EXPECT_EQ(id(R"({"transfer_id":1,"tunnel_id":"b"})"), "b");
  EXPECT_EQ(id(R"({"tunnel_id":null})"), "");
  EXPECT_EQ(id(R"(["a"])"), "");
}

TEST(SealedSize, BoundsTheEnvelopeAndTheFrame) {
  const auto item = BulkItem::binary({"file.chunk", {{"transfer_id", "t"}}}, std::vector<std::uint8_t>(16384));
  const std::string header = R"({"d":{"transfer_id":"t"},"id":"m_0123456789","t":"file.chunk","ts":1797206400000,"v":1})";
  const std::size_t real = 30 + 2 + header.size() + 16384;
  EXPECT_GE(sealed_size_bound(item), real);
  EXPECT_LE(sealed_size_bound(item), real + 8);
}

class ForwardTest : public BulkHandlerTest {};

TEST_F(ForwardTest, TerminalOutputBecomesControlMessages) {
  run(io, forward_terminal_output(session, TerminalOutput{TerminalOutput::Kind::data, "t", 0, {'a', 'b', 'c'}, {}}));
  run(io, forward_terminal_output(session, TerminalOutput{TerminalOutput::Kind::data, "t", 0, {'a'}, {}}));
  run(io, forward_terminal_output(session, TerminalOutput{TerminalOutput::Kind::exited, "t", 0, {}, 4294967295u}));
  run(io, forward_terminal_output(session, TerminalOutput{TerminalOutput::Kind::exited, "t", 0, {}, std::nullopt}));
  ASSERT_EQ(session.control.size(), 4u);
  EXPECT_EQ(session.control[0].payload, (json::Value{{"data", "YWJj"}, {"term_id", "t"}}));
  EXPECT_EQ(session.control[1].payload["data"], "YQ==");
  EXPECT_EQ(session.control[2].type, "term.close");
  EXPECT_EQ(session.control[2].payload, (json::Value{{"exit_code", -1}, {"term_id", "t"}}));
  EXPECT_EQ(session.control[3].payload["exit_code"], nullptr);
}

TEST_F(ForwardTest, TunnelChunksBecomeBinaryMessages) {
  run(io, forward_tunnel_chunk(session, TunnelChunk{TunnelChunk::Kind::data, "tun", 3, {'x'}}));
  run(io, forward_tunnel_chunk(session, TunnelChunk{TunnelChunk::Kind::end, "tun", 3, {}}));
  ASSERT_EQ(session.sent.size(), 2u);
  EXPECT_EQ(session.sent[0].header.payload, (json::Value{{"stream_id", 3}, {"tunnel_id", "tun"}}));
  EXPECT_EQ(*session.sent[0].bytes, std::vector<std::uint8_t>{'x'});
  EXPECT_TRUE(session.sent[1].bytes && session.sent[1].bytes->empty());
}

}  // namespace
}  // namespace quelto::agent::session
