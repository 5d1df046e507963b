#pragma once
// One open WebSocket client connection, as registration and the connection task use it.
// The Beast and TLS code behind it lives in websocket_tcp.cpp and websocket_tls.cpp, the
// only translation units that include those headers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "signaling/client.hpp"

namespace quelto::signaling::detail {

struct WsUrl {
  bool secure = false;
  std::string host;  // without brackets for an IPv6 literal
  std::string port;
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query, "/" at least
};

// A "ws" or "wss" URL; the port defaults to 80 or 443.
Result<WsUrl> parse_ws_url(std::string_view url);

// What one read brought: a whole data message, or the end of the connection.
struct Incoming {
  enum class Kind { text, binary, closed, ended, failed, timed_out };
  Kind kind = Kind::failed;
  std::string text;        // a text message within the cap
  std::size_t bytes = 0;   // payload length of a text or binary message
  bool oversize = false;   // a text message over the cap, read to its end and dropped
  std::string error;       // failed: the WebSocket layer's error text
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The strand every operation of this connection runs on.
  virtual boost::asio::any_io_executor executor() const = 0;

  // The next data message. With a cap, a longer text is read to its end and dropped
  // (memory stays bounded whatever its size); without one the layer's own limit holds.
  // Ping and pong frames are answered by the layer and reported to the control observer.
  virtual boost::asio::awaitable<Incoming> read(std::optional<std::size_t> text_cap) = 0;

  // Sends one text message and waits until it is flushed; the error is the layer's text,
  // or "se agotó el tiempo de espera escribiendo" once the write deadline has passed.
  virtual boost::asio::awaitable<Status> write_text(std::string text) = 0;

  // Called for every ping or pong frame the server sends.
  virtual void set_control_observer(std::function<void()> observer) = 0;

  // Operations still running after `timeout` fail (reads with Kind::timed_out). For the
  // registration's steps, taken one at a time: set while a read or a write is under way,
  // it can miss that operation and bound a later one instead.
  virtual void expire_after(std::chrono::milliseconds timeout) = 0;
  virtual void expire_never() = 0;

  // Drops the TCP connection at once, without a closing handshake.
  virtual void close_now() = 0;
};

// Connects, runs the TLS handshake for "wss", and the WebSocket opening handshake; each
// step bounded by `step_timeout`. The error is the layer's, without context. From then
// on every write of the connection, ours and the WebSocket and TLS layers' own (pongs,
// close replies, records written inside a read), must end within `step_timeout` of its
// start; one that does not closes the connection, failing every operation of it with
// "se agotó el tiempo de espera escribiendo" (reads with Kind::failed). `strand`
// becomes the connection's executor; the caller must be running on it, as must every
// later caller of the connection's operations (a stream timer racing its operation on
// another thread breaks Beast's timeout bookkeeping).
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> open_websocket(boost::asio::any_io_executor strand,
                                                                          const WsUrl& url, const TlsTrust& trust,
                                                                          std::chrono::milliseconds step_timeout);

boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> open_tcp_websocket(boost::asio::any_io_executor strand,
                                                                              const WsUrl& url,
                                                                              std::chrono::milliseconds step_timeout);
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> open_tls_websocket(boost::asio::any_io_executor strand,
                                                                              const WsUrl& url, const TlsTrust& trust,
                                                                              std::chrono::milliseconds step_timeout);

}  // namespace quelto::signaling::detail

namespace quelto::signaling::detail {

// Writes the envelope's text as one text message and waits for the flush. The error is
// the JSON writer's or the layer's, without context; the envelope is gone either way.
boost::asio::awaitable<Status> write_envelope(WebSocket& ws, Envelope envelope);

}  // namespace quelto::signaling::detail
