#pragma once
// A bounded first-in first-out queue between tasks and threads, over Asio's concurrent
// channel, in two forms: BoundedQueue, one object that its producers and its consumer
// share, and the handle pair of make_queue, whose last sending end finishing and whose
// receiving end going away end the queue on their own.
//
// Why not the bare channel: in this Asio version, closing a channel while a sender waits
// for room leaves that sender waiting for ever, cancelling a closed channel treats the
// waiting senders as receivers, and close() drops what is still queued. Here every send
// and receive starts under one lock with the queue's state, so `finish` and `shut_down`
// see every waiter and release it, no sender can start waiting after either of them, and
// a finished queue still hands out what was queued before it ends.
//
// A consumer that serves several sources polls with poll() and sleeps until its ready
// callback fires, so no item is ever taken and then lost in a race.
// Items must be default-constructible (the channel makes one for a closed receive).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quelto {

enum class QueuePoll : unsigned char { item, empty, ended };

namespace detail {

// The queue's state, shared with every operation in flight: an operation may complete on
// another thread as soon as its handler is handed over, and whoever owns the queue may
// then drop it, so an initiation keeps its own reference until it returns.
template <class T>
struct QueueState {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  enum class Stage : unsigned char { open, finished, shut };

  QueueState(boost::asio::any_io_executor executor, std::size_t capacity) : channel(std::move(executor), capacity) {}

  // Closing empties the channel, so only an empty one is closed: what is queued stays due.
  void close_if_drained() {
    if (stage != Stage::open && !channel.ready()) channel.close();
  }

  template <class Handler>
  static void start_send(const std::shared_ptr<QueueState>& state, T item, Handler handler) {
    const auto queue = state;
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->stage != Stage::open) {
        auto ex = boost::asio::get_associated_executor(handler, queue->channel.get_executor());
        boost::asio::post(ex, [h = std::move(handler)]() mutable {
          std::move(h)(boost::asio::experimental::error::channel_closed);
        });
        return;
      }
      queue->channel.async_send(boost::system::error_code{}, std::move(item), std::move(handler));
      notify = queue->on_ready;
    }
    if (notify) (*notify)();
  }

  template <class Handler>
  static void start_receive(const std::shared_ptr<QueueState>& state, Handler handler) {
    const auto queue = state;
    std::lock_guard lock(queue->mutex);
    queue->close_if_drained();
    queue->channel.async_receive(std::move(handler));
  }

  Channel channel;
  mutable std::mutex mutex;
  Stage stage = Stage::open;
  std::shared_ptr<const std::function<void()>> on_ready;
};

}  // namespace detail

template <class T>
class BoundedQueue {
 public:
  using Poll = QueuePoll;
  struct Polled {
    Poll state = Poll::empty;
    std::optional<T> item;  // set when state is Poll::item
  };

  BoundedQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : state_(std::make_shared<State>(std::move(executor), capacity)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  ~BoundedQueue() { shut_down(); }

  // Waits for room; false when the queue no longer takes items, also while waiting (the
  // item is dropped). The wait holds the queue's state, not this object.
  boost::asio::awaitable<bool> send(T item) { return send_to(state_, std::move(item)); }

  // The same for operating-system threads: blocks the calling thread. The completion runs
  // on the system executor, so this never depends on the queue's executor being driven.
  bool send_blocking(T item) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    State::start_send(state_, std::move(item),
                      boost::asio::bind_executor(boost::asio::system_executor(),
                                                 [done](boost::system::error_code ec) { done->set_value(!ec); }));
    return result.get();
  }

  // Takes the item only when there is room at once; a refused item is left untouched.
  bool try_send(T& item) {
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stage != Stage::open) return false;
      if (!state_->channel.try_send(boost::system::error_code{}, std::move(item))) return false;
      notify = state_->on_ready;
    }
    if (notify) (*notify)();
    return true;
  }

  // The next item, waiting for one; nullopt once the queue has ended (finished and
  // drained, or shut down) or when the wait is cancelled.
  boost::asio::awaitable<std::optional<T>> receive() { return receive_from(state_); }

  // The next item if one is queued now, without waiting; `ended` once nothing more can come.
  Polled poll() { return poll(*state_); }

  std::optional<T> try_receive() { return poll().item; }

  // No more items are taken; the consumer still gets what is queued, then the end.
  void finish() {
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stage != Stage::open) return;
      state_->stage = Stage::finished;
      state_->close_if_drained();  // wakes a consumer waiting on an empty queue
      notify = state_->on_ready;
    }
    if (notify) (*notify)();
  }

  // No more items are taken, queued ones are dropped, every waiting sender and the
  // consumer are released.
  void shut_down() {
    std::lock_guard lock(state_->mutex);
    if (state_->stage == Stage::shut) return;
    state_->stage = Stage::shut;
    state_->on_ready.reset();
    state_->channel.cancel();  // wakes senders waiting for room (close() would not)
    state_->channel.close();
  }

  bool is_open() const {
    std::lock_guard lock(state_->mutex);
    return state_->stage == Stage::open;
  }

  // Called from the producer's thread after every send and when the queue finishes, so a
  // consumer sleeping between polls can wake up. It must not block; replaced by the next
  // call, dropped on shut_down.
  void set_ready_callback(std::function<void()> callback) {
    std::lock_guard lock(state_->mutex);
    if (state_->stage == Stage::shut) return;
    state_->on_ready = std::make_shared<const std::function<void()>>(std::move(callback));
  }

 private:
  using State = detail::QueueState<T>;
  using Stage = typename State::Stage;

  static Polled poll(State& state) {
    Polled out;
    std::lock_guard lock(state.mutex);
    if (state.channel.try_receive([&](boost::system::error_code, T value) { out.item.emplace(std::move(value)); })) {
      out.state = Poll::item;
    } else if (state.stage != Stage::open) {
      state.close_if_drained();
      out.state = Poll::ended;
    }
    return out;
  }

  // The initiations are named objects: GCC 12 destroys a temporary one awaited inside
  // co_await twice.
  static boost::asio::awaitable<bool> send_to(std::shared_ptr<State> state, T item) {
    auto initiation = [state, &item](auto handler) { State::start_send(state, std::move(item), std::move(handler)); };
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
    co_return !ec;
  }

  static boost::asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<State> state) {
    for (;;) {
      Polled polled = poll(*state);
      if (polled.state == Poll::item) co_return std::move(polled.item);
      if (polled.state == Poll::ended) co_return std::nullopt;
      auto initiation = [state](auto handler) { State::start_receive(state, std::move(handler)); };
      auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
      auto [ec, item] =
          co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code, T)>(initiation, token);
      if (!ec) co_return std::optional<T>(std::move(item));
      bool cancelled = false;
      {
        std::lock_guard lock(state->mutex);
        cancelled = state->stage == Stage::open;
      }
      if (cancelled) co_return std::nullopt;
      // Ended while waiting: the next poll hands out what was queued before the end.
    }
  }

  std::shared_ptr<State> state_;
};

namespace detail {

template <class T>
struct SharedQueue {
  SharedQueue(const boost::asio::any_io_executor& executor, std::size_t capacity) : queue(executor, capacity) {}
  BoundedQueue<T> queue;
  std::atomic<std::size_t> senders{1};
};

}  // namespace detail

// A sending end. Copies are further sending ends; when the last one goes, the queue
// finishes: the receiver still gets what was queued and then sees the end.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::SharedQueue<T>> shared) : shared_(std::move(shared)) {}
  QueueSender(const QueueSender& other) : shared_(other.shared_) {
    if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // Waits for room and appends the item. False, with the item dropped, when the receiver
  // is gone, also while waiting. The wait outlives this end if need be.
  boost::asio::awaitable<bool> send(T item) const {
    if (!shared_) return refused();
    return shared_->queue.send(std::move(item));
  }

  // True while the receiving end exists.
  bool receiver_open() const { return shared_ && shared_->queue.is_open(); }

  // Gives up this sending end.
  void reset() {
    auto shared = std::move(shared_);
    if (shared && shared->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) shared->queue.finish();
  }

 private:
  static boost::asio::awaitable<bool> refused() { co_return false; }

  std::shared_ptr<detail::SharedQueue<T>> shared_;
};

// The receiving end; when it goes, queued items are dropped and senders fail.
template <class T>
class QueueReceiver {
 public:
  using Poll = QueuePoll;
  using Polled = typename BoundedQueue<T>::Polled;

  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::SharedQueue<T>> shared) : shared_(std::move(shared)) {}
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  // The next item, waiting for one; nullopt once every sender is gone and nothing is
  // left (or when the wait is cancelled).
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!shared_) return ended();
    return shared_->queue.receive();
  }

  // Takes the next item if one is queued now, without waiting.
  Polled try_receive() { return shared_ ? shared_->queue.poll() : Polled{Poll::ended, std::nullopt}; }

  // See BoundedQueue::set_ready_callback; dropped when the receiver closes.
  void set_ready_callback(std::function<void()> callback) {
    if (shared_) shared_->queue.set_ready_callback(std::move(callback));
  }

  // Gives up the receiving end: queued items are dropped, waiting and later sends fail.
  void close() {
    auto shared = std::move(shared_);
    if (shared) shared->queue.shut_down();
  }

 private:
  static boost::asio::awaitable<std::optional<T>> ended() { co_return std::nullopt; }

  std::shared_ptr<detail::SharedQueue<T>> shared_;
};

// A new queue with room for `capacity` items, its one sending and one receiving end.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(const boost::asio::any_io_executor& executor,
                                                       std::size_t capacity) {
  auto shared = std::make_shared<detail::SharedQueue<T>>(executor, capacity);
  return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

}  // namespace quelto
