#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "agent/session/output_queue.hpp"
#include "bulk_fixture.hpp"

namespace quelto::agent::session {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(BoundedQueue, ARefusedItemIsLeftUntouched) {
  boost::asio::io_context io;
  BoundedQueue<std::string> q(io.get_executor(), 1);
  std::string a = "uno", b = "dos";
  EXPECT_TRUE(q.try_send(a));
  EXPECT_FALSE(q.try_send(b));
  EXPECT_EQ(b, "dos");
  EXPECT_EQ(q.try_receive(), "uno");
}

TEST(BoundedQueue, FinishDeliversWhatIsQueuedThenTheEnd) {
  boost::asio::io_context io;
  BoundedQueue<int> q(io.get_executor(), 4);
  EXPECT_TRUE(run(io, q.send(1)));
  EXPECT_TRUE(run(io, q.send(2)));
  q.finish();
  EXPECT_FALSE(run(io, q.send(3)));
  EXPECT_EQ(run(io, q.receive()), 1);
  EXPECT_EQ(run(io, q.receive()), 2);
  EXPECT_EQ(run(io, q.receive()), std::nullopt);
}

TEST(BoundedQueue, FinishWakesAWaitingConsumer) {
  boost::asio::io_context io;
  BoundedQueue<int> q(io.get_executor(), 4);
  auto f = boost::asio::co_spawn(io, q.receive(), boost::asio::use_future);
  io.run_for(20ms);
  q.finish();
  io.restart();
  io.run_for(50ms);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::nullopt);
}

TEST(BoundedQueue, ShutDownReleasesABlockedThread) {
  boost::asio::io_context io;  // never run: the blocking send must not need it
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
  boost::asio::io_context io;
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

}  // namespace
}  // namespace quelto::agent::session
