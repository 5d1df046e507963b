#pragma once
// A time limit on every write of a connection, the WebSocket layer's own included.
//
// The TCP stream's own deadline does not serve here. It is set on whichever of the
// stream's read and write timers is idle at that moment: set around a write of ours while
// the WebSocket layer is answering a ping inside a read, it lands on the read timer and
// later cuts a healthy connection short; and the layer's own writes (the pong, the reply
// to a close frame, TLS records written inside a read) run without any. So the limit is
// kept here instead, for each write on its own, from its start:
//
// - each write the layers above hand to the TCP stream (WriteBoundedStream sits just
//   above it, under TLS and WebSocket alike);
// - each whole message of ours, including the time it waits inside the WebSocket layer
//   behind a write of the layer's own (WriteDeadline::start around the send).
//
// When one runs late the connection is closed under it. That fails every operation of
// the connection, those parked inside the WebSocket layer too: they are resumed when the
// one holding the layer's write side fails. Reads are never bounded by it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace quelto::signaling::detail {

// The writes under way on one connection and the timer that watches the oldest. Used on
// the connection's strand only.
class WriteDeadline : public std::enable_shared_from_this<WriteDeadline> {
  using Clock = std::chrono::steady_clock;
  using Starts = std::multiset<Clock::time_point>;

 public:
  WriteDeadline(boost::asio::any_io_executor executor, std::chrono::milliseconds limit)
      : timer_(std::move(executor)), limit_(limit) {}

  // What a late write does: close the connection. The owner clears it before it goes.
  void on_expiry(std::function<void()> close) { close_ = std::move(close); }

  // One write under way, from start() until the object goes.
  class Write {
   public:
    Write(Write&& other) noexcept : owner_(std::move(other.owner_)), start_(other.start_) {}
    Write& operator=(Write&&) = delete;
    ~Write() {
      if (owner_) owner_->starts_.erase(start_);
    }

   private:
    friend class WriteDeadline;
    Write(std::shared_ptr<WriteDeadline> owner, Starts::iterator start) : owner_(std::move(owner)), start_(start) {}

    std::shared_ptr<WriteDeadline> owner_;
    Starts::iterator start_;
  };

  Write start() {
    const auto now = Clock::now();
    const auto start = starts_.insert(now);
    if (!waiting_ && !expired_) wait_until(now + limit_);
    return Write(shared_from_this(), start);
  }

  // A write ran late and the connection was closed.
  bool expired() const { return expired_; }

 private:
  // The timer is armed at most once at a time and not moved when writes come and go:
  // when it fires it looks at the oldest write still under way.
  void wait_until(Clock::time_point at) {
    waiting_ = true;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = weak.lock()) self->on_timer(ec);
    });
  }

  void on_timer(const boost::system::error_code& ec) {
    waiting_ = false;
    if (ec || expired_ || starts_.empty()) return;
    const auto due = *starts_.begin() + limit_;
    if (Clock::now() < due) return wait_until(due);
    expired_ = true;
    if (close_) close_();
  }

  boost::asio::steady_timer timer_;
  const std::chrono::milliseconds limit_;
  Starts starts_;
  bool waiting_ = false;
  bool expired_ = false;
  std::function<void()> close_;
};

// A stream layer whose writes count as under way for the deadline while they run; reads
// pass straight through. `Next` is a beast::basic_stream (the TCP stream).
template <class Next>
class WriteBoundedStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  // Asio's TLS stream reaches the socket through these.
  using lowest_layer_type = typename Next::socket_type;

  WriteBoundedStream(Next next, std::shared_ptr<WriteDeadline> deadline)
      : next_(std::move(next)), deadline_(std::move(deadline)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteSome<ConstBuffers>{next_, buffers, deadline_, std::nullopt}, token, next_);
  }

 private:
  template <class ConstBuffers>
  struct WriteSome {
    Next& next;
    ConstBuffers buffers;
    std::shared_ptr<WriteDeadline> deadline;
    std::optional<WriteDeadline::Write> write;

    template <class Self>
    void operator()(Self& self) {
      write.emplace(deadline->start());
      const ConstBuffers copy = buffers;  // `self` and its members move into the call
      next.async_write_some(copy, std::move(self));
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t written) {
      write.reset();
      self.complete(ec, written);
    }
  };

  Next next_;
  std::shared_ptr<WriteDeadline> deadline_;
};

// The WebSocket layer's closing handshake ends the connection through the layer below.
template <class Next>
void teardown(boost::beast::role_type role, WriteBoundedStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WriteBoundedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quelto::signaling::detail
