#include "common/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/async_run.hpp"

namespace quelto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on;
using Poll = QueuePoll;

TEST(BoundedQueue, ARefusedItemIsLeftUntouched) {
  asio::thread_pool pool(1);
  BoundedQueue<std::string> q(pool.get_executor(), 1);
  std::string a = "uno", b = "dos";
  EXPECT_TRUE(q.try_send(a));
  EXPECT_FALSE(q.try_send(b));
  EXPECT_EQ(b, "dos");
  EXPECT_EQ(q.try_receive(), "uno");
}

TEST(BoundedQueue, FinishDeliversWhatIsQueuedThenTheEnd) {
  asio::thread_pool pool(2);
  BoundedQueue<int> q(pool.get_executor(), 4);
  EXPECT_TRUE(run_on(pool, q.send(1)));
  EXPECT_TRUE(run_on(pool, q.send(2)));
  q.finish();
  EXPECT_FALSE(run_on(pool, q.send(3)));
  EXPECT_EQ(run_on(pool, q.receive()), 1);
  EXPECT_EQ(run_on(pool, q.receive()), 2);
  EXPECT_EQ(run_on(pool, q.receive()), std::nullopt);
  EXPECT_EQ(q.poll().state, Poll::ended);
}

TEST(BoundedQueue, ShutDownReleasesABlockedThread) {
  asio::io_context io;  // never run: the blocking send must not need it
  BoundedQueue<int> q(io.get_executor(), 1);
  ASSERT_TRUE(q.send_blocking(1));
  std::atomic<int> result{-1};
  std::thread producer([&] { result = q.send_blocking(2) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result, -1);  // waiting for room
  q.shut_down();
  producer.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(q.send_blocking(3));
}

TEST(BoundedQueue, ABlockedThreadGoesOnWhenRoomAppears) {
  asio::io_context io;
  BoundedQueue<int> q(io.get_executor(), 1);
  ASSERT_TRUE(q.send_blocking(1));
  std::atomic<int> result{-1};
  std::thread producer([&] { result = q.send_blocking(2) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.try_receive(), 1);
  producer.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(q.try_receive(), 2);
}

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
  EXPECT_EQ(receiver.try_receive().state, Poll::item);  // 0
  copy.reset();
  for (int expected = 1; expected < 4; ++expected) EXPECT_EQ(run_on(pool, receiver.receive()), expected);
  EXPECT_EQ(run_on(pool, receiver.receive()), std::nullopt);
  EXPECT_EQ(receiver.try_receive().state, Poll::ended);
}

// Finishing wakes a consumer waiting on an empty queue, whether the queue is finished
// itself or its last sending end goes.
TEST(Queue, AWaitingConsumerSeesTheEnd) {
  asio::thread_pool pool(2);
  BoundedQueue<int> q(pool.get_executor(), 4);
  auto [sender, receiver] = make_queue<int>(pool.get_executor(), 4);
  auto from_queue = asio::co_spawn(pool, q.receive(), asio::use_future);
  auto from_receiver = asio::co_spawn(pool, receiver.receive(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  q.finish();
  sender.reset();
  ASSERT_EQ(from_queue.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(from_receiver.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(from_queue.get(), std::nullopt);
  EXPECT_EQ(from_receiver.get(), std::nullopt);
}

// Fills a queue of room 1 with 1 and starts sending 2, which waits for room.
std::future<bool> fill_and_block(asio::thread_pool& pool, const QueueSender<int>& sender) {
  EXPECT_TRUE(run_on(pool, sender.send(1)));
  auto blocked = asio::co_spawn(pool, sender.send(2), asio::use_future);
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  return blocked;
}

TEST(Queue, ASendWaitingForRoomWhenTheLastSenderGoesIsStillDelivered) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_queue<int>(pool.get_executor(), 1);
  auto blocked = fill_and_block(pool, sender);
  sender.reset();
  EXPECT_EQ(run_on(pool, receiver.receive()), 1);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(run_on(pool, receiver.receive()), 2);
  EXPECT_EQ(run_on(pool, receiver.receive()), std::nullopt);
}

TEST(Queue, SendersFailOnceTheReceiverIsGoneAlsoWhileWaitingForRoom) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_queue<int>(pool.get_executor(), 1);
  auto blocked = fill_and_block(pool, sender);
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
  EXPECT_EQ(receiver.try_receive().state, Poll::empty);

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
    if (polled.state == Poll::ended) break;
    if (polled.state == Poll::item) got.push_back(*polled.item);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  for (auto& f : senders) f.get();
  ASSERT_EQ(got.size(), 3u * kPerSender);
  std::vector<int> last(3, -1);
  for (int v : got) {  // each sender's items arrive in its order
    EXPECT_GT(v, last[v / kPerSender]);
    last[v / kPerSender] = v;
  }
  // The end's callback runs on the last sender's thread just after the end shows here.
  const auto settle = std::chrono::steady_clock::now() + 5s;
  while (wakes.load() < 3 * kPerSender + 1 && std::chrono::steady_clock::now() < settle) std::this_thread::yield();
  EXPECT_GE(wakes.load(), 3 * kPerSender + 1);
}

}  // namespace
}  // namespace quelto
