#pragma once
// A bounded queue between the session's producers (terminal reader threads, tunnel stream
// tasks, the service loop feeding a stream's writer) and one consumer, over an Asio
// concurrent channel.
//
// Why not the bare channel: in this Asio version, closing a channel while a sender waits
// for room leaves that sender waiting for ever, and cancelling a closed channel treats the
// waiting senders as receivers. Here every send is started under one lock with the
// queue's state, so `finish` and `shut_down` see every waiter and release it, and no
// sender can start waiting after either of them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/associated_executor.hpp>

#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quelto::agent::session {

template <class T>
class BoundedQueue {
 public:
  BoundedQueue(boost::asio::any_io_executor executor, std::size_t capacity) : channel_(std::move(executor), capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  ~BoundedQueue() { shut_down(); }

  // Waits for room; false when the queue no longer takes items (the item is dropped).
  boost::asio::awaitable<bool> send(T item) {
    auto [ec] = co_await start_send(std::move(item), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // The same for operating-system threads: blocks the calling thread. The completion runs
  // on the system executor, so this never depends on the session's runtime being driven.
  bool send_blocking(T item) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    start_send(std::move(item), boost::asio::bind_executor(boost::asio::system_executor(),
                                                           [done](boost::system::error_code ec) { done->set_value(!ec); }));
    return result.get();
  }

  // Takes the item only when there is room at once; a refused item is left untouched.
  bool try_send(T& item) {
    std::lock_guard lock(mutex_);
    if (state_ != State::open) return false;
    return channel_.try_send(boost::system::error_code{}, std::move(item));
  }

  // The next item; nullopt once the queue has ended (finished and drained, or shut down).
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      auto [ec, item] = co_await start_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!ec) co_return std::move(item);
      if (ended()) {
        // A finish may have raced the wait: whatever was queued before it is still due.
        if (auto rest = try_receive()) co_return rest;
        co_return std::nullopt;
      }
    }
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    channel_.try_receive([&](boost::system::error_code, T item) { out.emplace(std::move(item)); });
    return out;
  }

  // No more items are taken; the consumer still gets what is queued, then the end.
  void finish() {
    std::lock_guard lock(mutex_);
    if (state_ != State::open) return;
    state_ = State::finished;
    // Wakes a consumer waiting on an empty queue (senders cannot be waiting: the only
    // producer of a finished queue is the caller).
    channel_.cancel();
  }

  // No more items are taken, queued ones are dropped, every waiting sender and the
  // consumer are released.
  void shut_down() {
    std::lock_guard lock(mutex_);
    if (state_ == State::shut) return;
    state_ = State::shut;
    channel_.cancel();
    channel_.close();
  }

  bool is_open() const {
    std::lock_guard lock(mutex_);
    return state_ == State::open;
  }

 private:
  enum class State : unsigned char { open, finished, shut };

  bool ended() const {
    std::lock_guard lock(mutex_);
    return state_ != State::open;
  }

  template <class Token>
  auto start_send(T item, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, T item) {
          std::lock_guard lock(mutex_);
          if (state_ != State::open) {
            auto ex = boost::asio::get_associated_executor(handler, channel_.get_executor());
            boost::asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(boost::asio::experimental::error::channel_closed);
            });
            return;
          }
          channel_.async_send(boost::system::error_code{}, std::move(item), std::move(handler));
        },
        token, std::move(item));
  }

  template <class Token>
  auto start_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, T)>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (state_ != State::open) {
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler, channel_.get_executor());
            boost::asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(boost::asio::experimental::error::channel_closed, T{});
            });
            return;
          }
          channel_.async_receive(std::move(handler));
        },
        token);
  }

  mutable std::mutex mutex_;
  State state_ = State::open;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
};

}  // namespace quelto::agent::session
