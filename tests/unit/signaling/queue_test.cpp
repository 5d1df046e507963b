#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

#include "signaling/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async_run.hpp"

namespace quelto::signaling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_on;

TEST(Queue, ReceiverTakesEverythingQueuedBeforeTheLastSenderWentThenTheEnd) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_queue<int>(pool.get_executor(), 4);
  QueueSender<int> copy = sender;
  run_on(pool, [](QueueSender<int> s) -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      const bool sent = co_await s.send(i);  // awaited outside the assertion's condition (GCC 12)
      EXPECT_TRUE(sent);
    }
  }(sender));
  sender.reset();
  EXPECT_EQ(receiver.try_receive().state, QueueReceiver<int>::Poll::item);  // 0
  copy.reset();
  for (int expected = 1; expected < 4; ++expected) EXPECT_EQ(run_on(pool, receiver.receive()), expected);
  EXPECT_EQ(run_on(pool, receiver.receive()), std::nullopt);
  EXPECT_EQ(receiver.try_receive().state, QueueReceiver<int>::Poll::ended);
}

TEST(Queue, AWaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_queue<int>(pool.get_executor(), 4);
  auto pending = asio::co_spawn(pool, receiver.receive(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  sender.reset();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::nullopt);
}

TEST(Queue, SendersFailOnceTheReceiverIsGoneAlsoWhileWaitingForRoom) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_queue<int>(pool.get_executor(), 1);
  EXPECT_TRUE(run_on(pool, sender.send(1)));
  auto blocked = asio::co_spawn(pool, sender.send(2), asio::use_future);
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  receiver.close();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(run_on(pool, sender.send(3)));
  EXPECT_FALSE(sender.receiver_open());
}

TEST(Queue, PollingLosesNothingAndTheReadyCallbackFiresForSendsAndTheEnd) {
  asio::thread_pool pool(4);
  auto [sender, receiver] = make_queue<int>(pool.get_executor(), 8);
  std::atomic<int> wakes{0};
  receiver.set_ready_callback([&] { ++wakes; });
  EXPECT_EQ(receiver.try_receive().state, QueueReceiver<int>::Poll::empty);

  constexpr int kPerSender = 500;
  std::vector<std::future<void>> senders;
  for (int s = 0; s < 3; ++s)
    senders.push_back(asio::co_spawn(pool, [](QueueSender<int> tx, int base) -> asio::awaitable<void> {
      for (int i = 0; i < kPerSender; ++i) co_await tx.send(base + i);
    }(sender, s * kPerSender), asio::use_future));
  sender.reset();

  std::vector<int> got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto polled = receiver.try_receive();
    if (polled.state == QueueReceiver<int>::Poll::ended) break;
    if (polled.state == QueueReceiver<int>::Poll::item) got.push_back(*polled.item);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  for (auto& f : senders) f.get();
  ASSERT_EQ(got.size(), 3u * kPerSender);
  std::vector<int> last(3, -1);
  for (int v : got) {  // each sender's items arrive in its order
    EXPECT_GT(v, last[v / kPerSender]);
    last[v / kPerSender] = v;
  }
  EXPECT_GE(wakes.load(), 3 * kPerSender + 1);
}

}  // namespace
}  // namespace quelto::signaling
