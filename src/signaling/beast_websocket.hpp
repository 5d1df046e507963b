#pragma once
// The WebSocket interface over Beast, shared by the plain and the TLS connection. Only
// websocket_tcp.cpp and websocket_tls.cpp include this header: each instantiation costs
// a minute and gigabytes of compiler memory.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <variant>

#include "signaling/websocket.hpp"
#include "signaling/write_deadline.hpp"

namespace quelto::signaling::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bytes taken from the stream per read call: one call for a typical message.
inline constexpr std::size_t kReadChunk = 65536;

template <class Stream>
void configure_client_stream(Stream& ws) {
  // One write per message and no fragmentation: measured 3.5x faster than the defaults.
  ws.write_buffer_bytes(65536);
  ws.auto_fragment(false);
  // The opening handshake carries only the headers RFC 6455 requires.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
}

// The end of a bounded step. An expired deadline shows as Beast's timeout error or, one
// layer up, as a cancelled operation; both mean the time ran out.
class StepDeadline {
 public:
  StepDeadline() = default;
  explicit StepDeadline(std::chrono::milliseconds timeout) : at_(std::chrono::steady_clock::now() + timeout) {}

  bool expired_by(const beast::error_code& ec) const {
    if (ec == beast::error::timeout) return true;
    return ec == asio::error::operation_aborted && at_ && std::chrono::steady_clock::now() >= *at_;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// Bounds the next operations of the stream by `timeout`: the registration's steps, one at
// a time. The stream sets it on whichever of its read and write sides is idle, so it is
// set only while nothing is under way.
template <class Stream>
StepDeadline start_step(Stream& ws, std::chrono::milliseconds timeout) {
  beast::get_lowest_layer(ws).expires_after(timeout);
  return StepDeadline(timeout);
}

inline std::string timeout_text(std::string_view step) { return fmt::format("se agotó el tiempo de espera {}", step); }

// The timeout text of a step, or the layer's own text.
inline std::string step_error(const beast::error_code& ec, const StepDeadline& deadline, std::string_view step) {
  if (deadline.expired_by(ec)) return timeout_text(step);
  return ec.message();
}

// `Extra` is what the stream needs to outlive it (the TLS context); it is built first.
// The stream is made from `Extra` and the connection's write deadline, which its
// WriteBoundedStream layer shares.
template <class Stream, class Extra = std::monostate>
class BeastWebSocket final : public WebSocket {
 public:
  template <class MakeStream>
  BeastWebSocket(asio::any_io_executor strand, std::chrono::milliseconds write_limit, Extra extra,
                 MakeStream make_stream)
      : strand_(std::move(strand)), extra_(std::move(extra)),
        writes_(std::make_shared<WriteDeadline>(strand_, write_limit)), ws_(make_stream(extra_, writes_)) {
    configure_client_stream(ws_);
    layer_message_max_ = ws_.read_message_max();
    writes_->on_expiry([this] { beast::get_lowest_layer(ws_).close(); });
  }
  ~BeastWebSocket() override { writes_->on_expiry(nullptr); }
  BeastWebSocket(const BeastWebSocket&) = delete;
  BeastWebSocket& operator=(const BeastWebSocket&) = delete;

  Stream& stream() { return ws_; }

  asio::any_io_executor executor() const override { return strand_; }

  asio::awaitable<Incoming> read(std::optional<std::size_t> text_cap) override {
    // With a cap the size is ours to judge; 0 lifts the layer's limit.
    ws_.read_message_max(text_cap ? 0 : layer_message_max_);
    Incoming in;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buffer_, kReadChunk, use_tuple);
      if (ec) co_return ended_by(ec);
      in.bytes += n;
      if (ws_.got_text() && !in.oversize) {
        if (text_cap && in.bytes > *text_cap) {
          in.oversize = true;
          std::string().swap(in.text);
        } else {
          const auto data = buffer_.cdata();
          in.text.append(static_cast<const char*>(data.data()), data.size());
        }
      }
      buffer_.clear();
      if (ws_.is_message_done()) {
        in.kind = ws_.got_text() ? Incoming::Kind::text : Incoming::Kind::binary;
        co_return in;
      }
    }
  }

  asio::awaitable<Status> write_text(std::string text) override {
    // Under way from here: waiting behind a pong or a close reply counts.
    const WriteDeadline::Write write = writes_->start();
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
    if (ec && writes_->expired()) co_return fail(timeout_text("escribiendo"));
    if (ec) co_return fail(step_error(ec, deadline_, "escribiendo"));
    co_return Status{};
  }

  void set_control_observer(std::function<void()> observer) override {
    ws_.control_callback([observer = std::move(observer)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) observer();
    });
  }

  void expire_after(std::chrono::milliseconds timeout) override { deadline_ = start_step(ws_, timeout); }
  void expire_never() override {
    deadline_ = {};
    beast::get_lowest_layer(ws_).expires_never();
  }
  void close_now() override { beast::get_lowest_layer(ws_).close(); }

 private:
  Incoming ended_by(const beast::error_code& ec) const {
    Incoming in;
    if (ec == websocket::error::closed) {
      in.kind = Incoming::Kind::closed;
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      in.kind = Incoming::Kind::ended;
    } else if (writes_->expired()) {
      in.kind = Incoming::Kind::failed;
      in.error = timeout_text("escribiendo");
    } else if (deadline_.expired_by(ec)) {
      in.kind = Incoming::Kind::timed_out;
    } else {
      in.kind = Incoming::Kind::failed;
      in.error = ec.message();
    }
    return in;
  }

  asio::any_io_executor strand_;
  Extra extra_;
  std::shared_ptr<WriteDeadline> writes_;
  Stream ws_;
  beast::flat_buffer buffer_;
  std::size_t layer_message_max_ = 0;
  StepDeadline deadline_;
};

// Name resolution (bounded by a timer: the resolver has no deadline of its own) and the
// TCP connection.
template <class Stream>
asio::awaitable<Status> connect_tcp(Stream& ws, const WsUrl& url, std::chrono::milliseconds step_timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::ip::tcp::resolver resolver(ws.get_executor());
  asio::steady_timer timer(ws.get_executor(), step_timeout);
  auto resolved = co_await (resolver.async_resolve(url.host, url.port, use_tuple) || timer.async_wait(use_tuple));
  if (resolved.index() == 1) co_return fail("se agotó el tiempo de espera resolviendo el nombre");
  auto [ec, endpoints] = std::get<0>(std::move(resolved));
  if (ec) co_return fail(ec.message());

  const auto deadline = start_step(ws, step_timeout);
  auto [cec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple);
  if (cec) co_return fail(step_error(cec, deadline, "conectando"));
  co_return Status{};
}

template <class Stream>
asio::awaitable<Status> websocket_handshake(Stream& ws, const WsUrl& url, std::chrono::milliseconds step_timeout) {
  const auto deadline = start_step(ws, step_timeout);
  auto [ec] = co_await ws.async_handshake(url.host_header, url.target, use_tuple);
  if (ec) co_return fail(step_error(ec, deadline, "del handshake WebSocket"));
  beast::get_lowest_layer(ws).expires_never();
  co_return Status{};
}

}  // namespace quelto::signaling::detail
