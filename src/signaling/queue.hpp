#pragma once
// A bounded first-in first-out queue between tasks, over Asio's concurrent channel, with
// the two ends the agent relies on:
//  - when every sender is gone, the receiver still gets what was queued and then sees the
//    end (the channel's own close() would drop the queued items);
//  - when the receiver is gone, waiting and later sends fail at once (close() alone
//    leaves a sender that waits for room waiting forever).
// A receiver that serves several sources polls with try_receive() and sleeps until its
// ready callback fires, so no item is ever taken and then lost in a race.
// Items must be default-constructible (the channel makes one for a closed receive).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quelto::signaling {

namespace detail {

template <class T>
struct QueueCore {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

  QueueCore(const boost::asio::any_io_executor& executor, std::size_t capacity) : channel(executor, capacity) {}

  Channel channel;
  // Orders the ends' state changes against the start of every send and receive, so a
  // send cannot slip in between cancelling the waiting senders and closing the channel.
  std::mutex mutex;
  std::size_t senders = 1;
  bool receiver_open = true;
  std::shared_ptr<const std::function<void()>> on_ready;
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  QueueSender(const QueueSender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // Waits for room and appends the item. False, with the item dropped, when the receiver
  // is gone, also while waiting.
  boost::asio::awaitable<bool> send(T item) const {
    auto core = core_;
    if (!core) co_return false;
    // The initiation is a named object (GCC 12 destroys a temporary one twice when it is
    // awaited); it reaches the item in this frame, which outlives the initiation.
    T* value = &item;
    auto initiation = [core, value](auto handler) {
      // Once the handler is handed over, the operation may complete on another thread
      // and destroy this initiation object: only locals are used from then on.
      const auto queue = core;
      std::shared_ptr<const std::function<void()>> notify;
      {
        std::lock_guard lock(queue->mutex);
        queue->channel.async_send(boost::system::error_code{}, std::move(*value), std::move(handler));
        if (queue->receiver_open) notify = queue->on_ready;
      }
      if (notify) (*notify)();
    };
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
    co_return !ec;
  }

  // True while the receiving end exists.
  bool receiver_open() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_open;
  }

  // Gives up this sending end; the last one to go ends the queue for the receiver once
  // it has taken what is queued.
  void reset() {
    auto core = std::move(core_);
    if (!core) return;
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lock(core->mutex);
      if (--core->senders != 0) return;
      if (!core->channel.ready()) core->channel.close();
      if (core->receiver_open) notify = core->on_ready;
    }
    if (notify) (*notify)();
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
 public:
  enum class Poll { item, empty, ended };
  struct Polled {
    Poll state = Poll::empty;
    std::optional<T> item;  // set when state is Poll::item
  };

  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  // The next item, waiting for one; nullopt once every sender is gone and nothing is
  // left (or when the wait is cancelled).
  boost::asio::awaitable<std::optional<T>> receive() {
    auto core = core_;
    if (!core) co_return std::nullopt;
    auto initiation = [core](auto handler) {  // named, and only locals used: see send()
      const auto queue = core;
      std::lock_guard lock(queue->mutex);
      if (queue->senders == 0 && !queue->channel.ready()) queue->channel.close();
      queue->channel.async_receive(std::move(handler));
    };
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [ec, item] =
        co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code, T)>(initiation, token);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(item));
  }

  // Takes the next item if one is queued now, without waiting.
  Polled try_receive() {
    Polled out;
    if (!core_) {
      out.state = Poll::ended;
      return out;
    }
    std::lock_guard lock(core_->mutex);
    if (core_->channel.try_receive([&](boost::system::error_code, T value) { out.item.emplace(std::move(value)); })) {
      out.state = Poll::item;
    } else if (core_->senders == 0) {
      core_->channel.close();
      out.state = Poll::ended;
    }
    return out;
  }

  // Called from the sender's thread after every send and when the last sender goes, so
  // a receiver sleeping between polls can wake up. It must not block; replaced by the
  // next call, dropped when the receiver closes.
  void set_ready_callback(std::function<void()> callback) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->on_ready = std::make_shared<const std::function<void()>>(std::move(callback));
  }

  // Gives up the receiving end: queued items are dropped, waiting and later sends fail.
  void close() {
    auto core = std::move(core_);
    if (!core) return;
    std::lock_guard lock(core->mutex);
    core->receiver_open = false;
    core->on_ready.reset();
    core->channel.cancel();  // wakes senders waiting for room (close() would not)
    core->channel.close();
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

// A new queue with room for `capacity` items, its one sending and one receiving end.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(const boost::asio::any_io_executor& executor,
                                                       std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(executor, capacity);
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace quelto::signaling
