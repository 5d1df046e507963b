#pragma once
// The wait at the heart of the service loop: a fixed list of sources (bounded queues and
// interval ticks), tried once each per pass from a randomly drawn start, the first with an
// item winning. When none has one, the loop sleeps until a queue's ready callback wakes it
// or a tick falls due. An item is only taken from its queue by the pass that serves it, so
// a wake-up never takes anything that could be lost.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "common/clock.hpp"
#include "signaling/queue.hpp"

namespace quelto::agent {

namespace asio = boost::asio;

using TimePoint = MonotonicClock::time_point;

// Arranges for `wake` to run once the monotonic clock reaches the instant, replacing any
// earlier arrangement; `wake` may run on any thread. Tests pass one that moves a manual
// clock forward instead of waiting.
using Alarm = std::function<void(TimePoint, const std::function<void()>& wake)>;

class LoopSource {
 public:
  virtual ~LoopSource() = default;
  // Whether the source takes part in this pass.
  virtual bool takes_part() const = 0;
  // Takes a ready item into the source's hand without waiting; true when one is in hand.
  virtual bool try_take() = 0;
  // Ticks: when the next one falls due. Queues have none.
  virtual std::optional<TimePoint> deadline() const { return std::nullopt; }
  // Queues: makes the queue call `wake` (from any thread) when an item or its end arrives.
  virtual void arm(const std::function<void()>& /*wake*/) {}
  // Runs the work of the item in hand; false ends the loop.
  virtual asio::awaitable<bool> serve() = 0;
};

// A bounded queue whose receiving end sits in a slot of the loop's state; an empty slot
// takes no part. The work gets each item, or nullopt once for the end of the queue; after
// the end the slot is emptied, so an ended queue never wakes the loop again.
template <class Item>
class QueueSource final : public LoopSource {
 public:
  using Receiver = signaling::QueueReceiver<Item>;
  using Work = std::function<asio::awaitable<bool>(std::optional<Item>)>;

  QueueSource(std::optional<Receiver>& slot, Work work) : slot_(slot), work_(std::move(work)) {}

  bool takes_part() const override { return slot_.has_value(); }

  bool try_take() override {
    if (in_hand_) return true;
    if (!slot_) return false;
    auto polled = slot_->try_receive();
    switch (polled.state) {
      case Receiver::Poll::item: in_hand_.emplace(std::move(polled.item)); return true;
      case Receiver::Poll::ended: in_hand_.emplace(std::nullopt); return true;
      case Receiver::Poll::empty: return false;
    }
    return false;
  }

  void arm(const std::function<void()>& wake) override {
    if (slot_) slot_->set_ready_callback(wake);
  }

  asio::awaitable<bool> serve() override {
    std::optional<Item> item = std::move(*in_hand_);
    in_hand_.reset();
    const bool ended = !item.has_value();
    const bool go_on = co_await work_(std::move(item));
    if (ended) slot_.reset();
    co_return go_on;
  }

 private:
  std::optional<Receiver>& slot_;
  Work work_;
  std::optional<std::optional<Item>> in_hand_;
};

// An interval tick: the first is due at once, each later one a period after the previous
// deadline. A tick that falls due while other work runs stays due; after a long piece of
// work the missed ticks come one per winning pass until the schedule has caught up.
class TickSource final : public LoopSource {
 public:
  using Work = std::function<asio::awaitable<void>()>;

  TickSource(const MonotonicClock& clock, std::chrono::nanoseconds period, Work work)
      : clock_(clock), period_(period), next_(clock.now()), work_(std::move(work)) {}

  bool takes_part() const override { return true; }
  bool try_take() override;
  std::optional<TimePoint> deadline() const override { return next_; }
  asio::awaitable<bool> serve() override;

 private:
  const MonotonicClock& clock_;
  std::chrono::nanoseconds period_;
  TimePoint next_;
  Work work_;
  bool in_hand_ = false;
};

// Picks the source to serve next: the first ready one from a fresh random start, or,
// when none is ready, after sleeping until one may be. Queues and the alarm wake the sleep
// through one channel, so nothing is cancelled across threads.
class SourceSelector {
 public:
  // Without an alarm, the runtime's steady timer wakes the sleep.
  SourceSelector(const asio::any_io_executor& executor, RandomSource& draw, Alarm alarm = {});

  // The source whose item is now in hand; the caller serves it.
  asio::awaitable<LoopSource*> next(std::span<LoopSource* const> sources);

 private:
  using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  LoopSource* first_ready(std::span<LoopSource* const> sources);
  asio::awaitable<void> sleep(std::span<LoopSource* const> sources);
  void set_alarm(TimePoint deadline);

  RandomSource& draw_;
  Alarm alarm_;
  // Holds at most one pending wake-up; shared with the queues' callbacks and the timer,
  // which may still run on another thread after the loop has gone.
  std::shared_ptr<Waker> waker_;
  std::function<void()> wake_;
  asio::steady_timer timer_;
};

}  // namespace quelto::agent
