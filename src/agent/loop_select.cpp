#include "agent/loop_select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace quelto::agent {

Sleeper steady_sleeper() {
  return [](TimePoint deadline) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
}

bool TickSource::try_take() {
  if (in_hand_) return true;
  if (clock_.now() < next_) return false;
  next_ += period_;
  in_hand_ = true;
  return true;
}

asio::awaitable<bool> TickSource::serve() {
  in_hand_ = false;
  co_await work_();
  co_return true;
}

SourceSelector::SourceSelector(const asio::any_io_executor& executor, RandomSource& draw, Sleeper sleep_until)
    : draw_(draw), sleep_until_(std::move(sleep_until)), waker_(std::make_shared<Waker>(executor, 1)) {
  wake_ = [waker = waker_] { waker->try_send(boost::system::error_code{}); };
}

asio::awaitable<LoopSource*> SourceSelector::next(std::span<LoopSource* const> sources) {
  for (;;) {
    if (LoopSource* ready = first_ready(sources)) co_return ready;
    // Arm the queues, then look once more: an item sent before a queue was armed is
    // found now, one sent after wakes the sleep.
    for (LoopSource* source : sources) {
      if (source->takes_part()) source->arm(wake_);
    }
    if (LoopSource* ready = first_ready(sources)) co_return ready;
    co_await sleep(sources);
  }
}

LoopSource* SourceSelector::first_ready(std::span<LoopSource* const> sources) {
  std::array<std::uint8_t, 8> bytes{};
  draw_.fill(bytes);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  // 2^64 is so much larger than the count that the modulo's bias is nil in practice.
  const std::size_t start = static_cast<std::size_t>(value % sources.size());
  for (std::size_t k = 0; k < sources.size(); ++k) {
    LoopSource* source = sources[(start + k) % sources.size()];
    if (source->takes_part() && source->try_take()) return source;
  }
  return nullptr;
}

asio::awaitable<void> SourceSelector::sleep(std::span<LoopSource* const> sources) {
  std::optional<TimePoint> earliest;
  for (LoopSource* source : sources) {
    if (!source->takes_part()) continue;
    if (auto deadline = source->deadline()) earliest = earliest ? std::min(*earliest, *deadline) : *deadline;
  }
  auto wake_up = waker_->async_receive(asio::deferred);
  if (!earliest) {
    co_await std::move(wake_up)(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // Whichever comes first; the other is cancelled. A wake-up lost to the cancellation
  // carries nothing: every source is polled again after any wake.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(std::move(wake_up),
                                                   asio::co_spawn(executor, sleep_until_(*earliest), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace quelto::agent
