#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <thread>

#include "bulk_fixture.hpp"
#include "common/log.hpp"

namespace quelto::agent::session {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using testing::bytes_of;
using testing::run;

// An echo server on 127.0.0.1: echoes every connection until the client ends its side,
// then ends its own. Connection threads are joined before the server goes, so none of
// them outlives the sockets' io_context.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec || stopping_) return;
        ++accepted_;
        std::lock_guard lock(mutex_);
        connections_.push_back(s);
        workers_.emplace_back([s] { echo(*s); });
      }
    });
  }
  ~EchoServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (const auto& s : connections_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

 private:
  static void echo(tcp::socket& s) {
    std::array<char, 4096> buf{};
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      boost::asio::write(s, boost::asio::buffer(buf.data(), n), ec);
      if (ec) break;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> connections_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
};

// A port with nobody listening.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class TunnelTest : public ::testing::Test {
 protected:
  std::optional<BulkItem> deliver(const std::string& tunnel, std::uint64_t stream, std::string_view data) {
    return run(io, registry->deliver_tunnel_data(tunnel, stream, bytes_of(data)));
  }
  std::optional<TunnelChunk> next_chunk() {
    return run(io, [](std::shared_ptr<TunnelChunkQueue> q) -> boost::asio::awaitable<std::optional<TunnelChunk>> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5s);
      using namespace boost::asio::experimental::awaitable_operators;
      auto r = co_await (q->receive() || t.async_wait(boost::asio::use_awaitable));
      if (r.index() == 0) co_return std::get<0>(r);
      co_return std::nullopt;
    }(chunks));
  }
  // Reads the stream's echo until its end; the bytes seen.
  std::string drain_stream(bool* ended = nullptr) {
    std::string out;
    while (auto c = next_chunk()) {
      if (c->kind == TunnelChunk::Kind::end) {
        if (ended) *ended = true;
        break;
      }
      out.append(c->data.begin(), c->data.end());
    }
    return out;
  }

  boost::asio::io_context io;
  std::shared_ptr<TunnelChunkQueue> chunks = std::make_shared<TunnelChunkQueue>(io.get_executor(), kTunnelChunkCapacity);
  std::optional<TunnelRegistry> registry{std::in_place, chunks, io.get_executor(),
                                         TunnelOptions{std::chrono::milliseconds(300), std::chrono::milliseconds(300)}};
  EchoServer echo;
};

TEST_F(TunnelTest, CarriesDataBothWaysAndEndsOnHalfClose) {
  registry->register_tunnel("tun", {"127.0.0.1", echo.port()});
  EXPECT_FALSE(deliver("tun", 1, "hola "));
  EXPECT_FALSE(deliver("tun", 1, "mundo"));
  std::string got;
  while (got.size() < 10) {
    auto c = next_chunk();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->kind, TunnelChunk::Kind::data);
    EXPECT_EQ(c->tunnel_id, "tun");
    EXPECT_EQ(c->stream_id, 1u);
    got.append(c->data.begin(), c->data.end());
  }
  EXPECT_EQ(got, "hola mundo");
  // The viewer ends its direction: the remote side sees the end and ends too.
  EXPECT_FALSE(deliver("tun", 1, ""));
  EXPECT_FALSE(registry->has_stream("tun", 1));
  bool ended = false;
  EXPECT_EQ(drain_stream(&ended), "");
  EXPECT_TRUE(ended);
  // The same stream id afterwards opens a new connection.
  EXPECT_FALSE(deliver("tun", 1, "otra"));
  EXPECT_EQ(next_chunk()->data, bytes_of("otra"));
  EXPECT_EQ(echo.accepted(), 2);
}

TEST_F(TunnelTest, LargeRepliesArriveInBlocksOfAtMost16KiB) {
  registry->register_tunnel("tun", {"127.0.0.1", echo.port()});
  const std::string big(100'000, 'z');
  EXPECT_FALSE(deliver("tun", 9, big));
  std::size_t total = 0;
  while (total < big.size()) {
    auto c = next_chunk();
    ASSERT_TRUE(c);
    EXPECT_LE(c->data.size(), kTunnelReadSize);
    total += c->data.size();
  }
  EXPECT_EQ(total, big.size());
}

TEST_F(TunnelTest, ClosingATunnelEndsItsStreamsWriteSide) {
  registry->register_tunnel("tun", {"127.0.0.1", echo.port()});
  deliver("tun", 1, "x");
  EXPECT_EQ(next_chunk()->data, bytes_of("x"));
  registry->close_tunnel("tun");
  bool ended = false;
  drain_stream(&ended);
  EXPECT_TRUE(ended);
  // Data for a closed tunnel: an empty tunnel.data comes back.
  log::CaptureSink logs;
  auto reply = deliver("tun", 2, "y");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.type, "tunnel.data");
  EXPECT_EQ(reply->header.payload, (json::Value{{"stream_id", 2}, {"tunnel_id", "tun"}}));
  EXPECT_TRUE(reply->bytes && reply->bytes->empty());
  EXPECT_NE(logs.text().find("no hay ningún túnel con el id tun"), std::string::npos);
}

TEST_F(TunnelTest, ARefusedConnectionEndsTheStreamAndTheNextDataTriesAgain) {
  log::CaptureSink logs;
  const auto port = closed_port();
  registry->register_tunnel("tun", {"127.0.0.1", port});
  EXPECT_FALSE(deliver("tun", 3, "x"));
  auto c = next_chunk();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, TunnelChunk::Kind::end);
  EXPECT_NE(logs.text().find(fmt::format("el túnel no pudo llegar a 127.0.0.1:{}", port)), std::string::npos);
  // A new attempt for the same stream, now to the echo server.
  registry->register_tunnel("tun", {"127.0.0.1", echo.port()});
  EXPECT_FALSE(deliver("tun", 3, "de nuevo"));
  EXPECT_EQ(next_chunk()->data, bytes_of("de nuevo"));
}

TEST_F(TunnelTest, ConnectingGivesUpAtItsDeadline) {
  // A listener whose backlog is full: the next connection attempt is never answered.
  boost::asio::io_context side;
  tcp::acceptor full(side, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ::listen(full.native_handle(), 0);
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    auto s = std::make_unique<tcp::socket>(side);
    s->open(tcp::v4());
    s->non_blocking(true);
    // Asio's own connect waits for the handshake even on a non-blocking socket; the raw
    // call leaves the attempt pending, which is all a filler has to do.
    const auto target = full.local_endpoint();
    (void)::connect(s->native_handle(), target.data(), static_cast<socklen_t>(target.size()));
    fillers.push_back(std::move(s));
  }
  log::CaptureSink logs;
  registry->register_tunnel("tun", {"127.0.0.1", full.local_endpoint().port()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(deliver("tun", 1, "x"));  // the service loop does not wait for the connection
  // Waiting for it would have taken the whole connect time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  auto c = next_chunk();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, TunnelChunk::Kind::end);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(logs.text().find("se agotó el tiempo para conectar"), std::string::npos);
}

TEST_F(TunnelTest, EmptyDataForAnUnknownStreamDoesNothing) {
  EXPECT_FALSE(deliver("nada", 1, ""));
  registry->register_tunnel("mudo", {"", 80});
  EXPECT_FALSE(deliver("mudo", 1, "x"));  // an empty host swallows the data
  EXPECT_FALSE(registry->has_stream("mudo", 1));
}

TEST_F(TunnelTest, ReregisteringLeavesOpenStreamsOnTheirTarget) {
  registry->register_tunnel("tun", {"127.0.0.1", echo.port()});
  deliver("tun", 1, "a");
  EXPECT_EQ(next_chunk()->data, bytes_of("a"));
  registry->register_tunnel("tun", {"127.0.0.1", closed_port()});
  deliver("tun", 1, "b");
  EXPECT_EQ(next_chunk()->data, bytes_of("b"));
}

TEST_F(TunnelTest, DroppingTheRegistryStopsItsStreams) {
  registry->register_tunnel("tun", {"127.0.0.1", echo.port()});
  deliver("tun", 1, "a");
  EXPECT_EQ(next_chunk()->data, bytes_of("a"));
  registry.reset();
  bool ended = false;
  drain_stream(&ended);
  EXPECT_TRUE(ended);
}

TEST(TunnelTarget, ReadsHostAndPortAndRefusesBadOnes) {
  auto read = [](const char* text) { return read_tunnel_target(json::parse(text).value()); };
  auto t = read(R"({"remote_host":"10.0.0.5","remote_port":22})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->remote_host, "10.0.0.5");
  EXPECT_EQ(t->remote_port, 22);
  t = read(R"({"remote_host":5,"remote_port":"80"})");
  EXPECT_EQ(t->remote_host, "127.0.0.1");
  EXPECT_EQ(t->remote_port, 0);
  EXPECT_EQ(read(R"({"remote_port":-3})")->remote_port, 0);
  EXPECT_EQ(read(R"({"remote_port":2.0})")->remote_port, 0);
  EXPECT_EQ(read(R"({"remote_port":65535})")->remote_port, 65535);
  EXPECT_EQ(read(R"(null)")->remote_host, "127.0.0.1");
  EXPECT_EQ(read(R"({"remote_port":65558})").error().to_string(), "el puerto del túnel no es válido");
  EXPECT_EQ(read(R"({"remote_host":""})").error().to_string(), "el túnel no tiene destino");
}

TEST(TunnelMessages, HeadersAndReplies) {
  EXPECT_EQ(tunnel_data_header("t", 7).payload, (json::Value{{"stream_id", 7}, {"tunnel_id", "t"}}));
  EXPECT_EQ(tunnel_opened("t").payload, (json::Value{{"ok", true}, {"tunnel_id", "t"}}));
  EXPECT_EQ(tunnel_connect_error("h", 80, Error("Connection refused")).to_string(),
            "el túnel no pudo llegar a h:80: Connection refused");
}

}  // namespace
}  // namespace quelto::agent::session
