#include "agent/loop_select.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <future>
#include <map>
#include <memory>

#include "coro_test_util.hpp"
#include "virtual_time.hpp"

namespace quelto::agent {
namespace {

using namespace std::chrono_literals;
using testing::run_coroutine;
using Receiver = signaling::QueueReceiver<int>;
using Sender = signaling::QueueSender<int>;
using Slot = std::optional<Receiver>;

using testing::VirtualTime;

asio::awaitable<void> run_passes(SourceSelector& selector, std::span<LoopSource* const> sources, int passes) {
  for (int i = 0; i < passes; ++i) {
    LoopSource* source = co_await selector.next(sources);
    co_await source->serve();
  }
}

TEST(LoopSelect, EveryTickIsDueAtOnceThenEveryPeriodAfterTheLastDeadline) {
  asio::io_context io;
  VirtualTime time;
  SeededRandom draw(1);
  const TimePoint t0 = time.clock.now();
  std::map<int, std::vector<std::chrono::nanoseconds>> served;
  auto record = [&](int which) {
    return [&, which]() -> asio::awaitable<void> {
      served[which].push_back(time.clock.now() - t0);
      co_return;
    };
  };
  TickSource housekeeping(time.clock, 5s, record(5000)), clipboard(time.clock, 700ms, record(700)),
      metrics(time.clock, 1s, record(1000)), update(time.clock, 6h, record(0));
  const std::array<LoopSource*, 4> sources{&housekeeping, &clipboard, &metrics, &update};
  SourceSelector selector(io.get_executor(), draw, time.alarm());

  run_coroutine(io, run_passes(selector, sources, 4));
  EXPECT_TRUE(time.sleeps.empty());
  for (int which : {5000, 700, 1000, 0}) EXPECT_EQ(served[which], std::vector<std::chrono::nanoseconds>{0s}) << which;

  // Up to and including the 5 s deadline: 7 more clipboard ticks, 5 metrics, 1 housekeeping.
  run_coroutine(io, run_passes(selector, sources, 13));
  EXPECT_EQ(served[700].size(), 8u);
  for (std::size_t k = 0; k < served[700].size(); ++k) EXPECT_EQ(served[700][k], k * 700ms);
  EXPECT_EQ(served[1000].size(), 6u);
  EXPECT_EQ(served[5000], (std::vector<std::chrono::nanoseconds>{0s, 5s}));
  EXPECT_EQ(served[0].size(), 1u);
}

TEST(LoopSelect, MissedTicksComeOneAfterTheOtherWithoutShiftingTheSchedule) {
  asio::io_context io;
  VirtualTime time;
  SeededRandom draw(2);
  const TimePoint t0 = time.clock.now();
  int ticks = 0;
  TickSource metrics(time.clock, 1s, [&]() -> asio::awaitable<void> {
    ++ticks;
    co_return;
  });
  TickSource slow(time.clock, 6h, [&]() -> asio::awaitable<void> {
    time.clock.advance(10500ms);  // a long piece of work
    co_return;
  });
  const std::array<LoopSource*, 2> sources{&metrics, &slow};
  SourceSelector selector(io.get_executor(), draw, time.alarm());

  // The slow work, the tick due at 0 and the ten missed ones, with no sleep in between.
  run_coroutine(io, run_passes(selector, sources, 12));
  EXPECT_EQ(ticks, 11);
  EXPECT_TRUE(time.sleeps.empty());
  run_coroutine(io, run_passes(selector, sources, 1));
  EXPECT_EQ(time.sleeps, std::vector<TimePoint>{t0 + 11s});
}

asio::awaitable<void> fill(Sender sender, int count) {
  for (int k = 0; k < count; ++k) co_await sender.send(k);
}

TEST(LoopSelect, ARandomStartServesEveryReadySourceAlike) {
  asio::io_context io;
  VirtualTime time;
  SeededRandom draw(3);
  std::array<Slot, 8> slots;
  std::array<int, 9> served{};
  std::vector<std::unique_ptr<LoopSource>> owned;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto [sender, receiver] = signaling::make_queue<int>(io.get_executor(), 1000);
    slots[i].emplace(std::move(receiver));
    run_coroutine(io, fill(std::move(sender), 1000));
    owned.push_back(std::make_unique<QueueSource<int>>(slots[i], [&, i](std::optional<int>) -> asio::awaitable<bool> {
      ++served[i];
      co_return true;
    }));
  }
  // A tick that is far behind is always ready too, and must not crowd the queues out.
  owned.push_back(std::make_unique<TickSource>(time.clock, 1ms, [&]() -> asio::awaitable<void> {
    ++served[8];
    co_return;
  }));
  time.clock.advance(1h);
  std::vector<LoopSource*> sources;
  for (auto& s : owned) sources.push_back(s.get());
  SourceSelector selector(io.get_executor(), draw, time.alarm());

  run_coroutine(io, run_passes(selector, sources, 4500));
  for (std::size_t i = 0; i < served.size(); ++i) {
    EXPECT_GT(served[i], 420) << i;
    EXPECT_LT(served[i], 580) << i;
  }
}

TEST(LoopSelect, WakeUpsLoseNoItemAcrossThreads) {
  constexpr int kItems = 3000;
  asio::thread_pool pool(4);
  std::array<Slot, 2> slots;
  std::array<std::vector<int>, 2> received;
  std::array<int, 2> ends{};
  int open = 2;
  std::vector<std::unique_ptr<LoopSource>> owned;
  for (std::size_t i = 0; i < 2; ++i) {
    auto [sender, receiver] = signaling::make_queue<int>(pool.get_executor(), 4);
    slots[i].emplace(std::move(receiver));
    // The producer's last sender goes when it is done, which ends the queue.
    asio::co_spawn(pool, fill(std::move(sender), kItems), asio::detached);
    owned.push_back(std::make_unique<QueueSource<int>>(slots[i], [&, i](std::optional<int> item) -> asio::awaitable<bool> {
      if (item) {
        received[i].push_back(*item);
      } else {
        ++ends[i];
        --open;
      }
      co_return true;
    }));
  }
  // A fast real tick, so that sleeps often end by the timer rather than by a wake-up.
  owned.push_back(std::make_unique<TickSource>(system_monotonic_clock(), 50us, []() -> asio::awaitable<void> { co_return; }));
  std::vector<LoopSource*> sources;
  for (auto& s : owned) sources.push_back(s.get());
  SeededRandom draw(4);
  SourceSelector selector(pool.get_executor(), draw);

  std::promise<void> done;
  asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
    while (open > 0) co_await (co_await selector.next(sources))->serve();
  }, [&](std::exception_ptr) { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  pool.join();

  std::vector<int> expected(kItems);
  for (int k = 0; k < kItems; ++k) expected[static_cast<std::size_t>(k)] = k;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(received[i], expected) << i;
    EXPECT_EQ(ends[i], 1) << i;
    EXPECT_FALSE(slots[i]) << "an ended queue leaves its slot";
  }
}

TEST(LoopSelect, ASleepingLoopWakesForAQueueItem) {
  asio::io_context io;
  VirtualTime time;
  SeededRandom draw(5);
  auto [sender, receiver] = signaling::make_queue<int>(io.get_executor(), 4);
  Slot slot(std::move(receiver));
  std::vector<int> got;
  QueueSource<int> queue(slot, [&](std::optional<int> item) -> asio::awaitable<bool> {
    got.push_back(item.value_or(-1));
    co_return true;
  });
  const std::array<LoopSource*, 1> sources{&queue};
  SourceSelector selector(io.get_executor(), draw, time.alarm());
  // The item is sent only once the loop sleeps (it has nothing else to wait on).
  asio::co_spawn(io, [&, sender = std::move(sender)]() mutable -> asio::awaitable<void> {
    asio::steady_timer later(io, 20ms);
    co_await later.async_wait(asio::use_awaitable);
    co_await sender.send(7);
    sender.reset();
  }, asio::detached);
  run_coroutine(io, run_passes(selector, sources, 2));
  EXPECT_EQ(got, (std::vector<int>{7, -1}));
  EXPECT_FALSE(slot);
  EXPECT_TRUE(time.sleeps.empty());
}

}  // namespace
}  // namespace quelto::agent
