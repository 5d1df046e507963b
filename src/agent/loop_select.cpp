#include "agent/loop_select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace quelto::agent {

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

SourceSelector::SourceSelector(const asio::any_io_executor& executor, RandomSource& draw, Alarm alarm)
    : draw_(draw), alarm_(std::move(alarm)), waker_(std::make_shared<Waker>(executor, 1)), timer_(executor) {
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
  if (earliest) set_alarm(*earliest);
  // A stale wake-up only costs one more look at the sources.
  co_await waker_->async_receive(asio::as_tuple(asio::use_awaitable));
}

void SourceSelector::set_alarm(TimePoint deadline) {
  if (alarm_) {
    alarm_(deadline, wake_);
    return;
  }
  timer_.expires_at(deadline);  // cancels the previous wait, whose handler then does nothing
  timer_.async_wait([waker = waker_](boost::system::error_code ec) {
    if (!ec) waker->try_send(boost::system::error_code{});
  });
}

}  // namespace quelto::agent
