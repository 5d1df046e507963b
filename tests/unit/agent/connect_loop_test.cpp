#include "agent/connect_loop.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quelto::agent {
namespace {

using std::chrono::milliseconds;

TEST(ReconnectDelay, DoublesToAMinuteWithARandomPartFromTheFourthAttempt) {
  SeededRandom random(7);
  EXPECT_EQ(reconnect_delay(0, random), milliseconds(1000));
  EXPECT_EQ(reconnect_delay(1, random), milliseconds(2000));
  EXPECT_EQ(reconnect_delay(2, random), milliseconds(4000));
  const struct {
    std::uint32_t attempt;
    std::int64_t low, high;
  } ranges[] = {{3, 7001, 8000}, {4, 13001, 16000}, {5, 26001, 32000}, {6, 48001, 60000}, {7, 48001, 60000},
                {4294967295u, 48001, 60000}};
  for (const auto& r : ranges) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const auto delay = reconnect_delay(r.attempt, random).count();
      EXPECT_GE(delay, r.low) << r.attempt;
      EXPECT_LE(delay, r.high) << r.attempt;
      seen.insert(delay);
    }
    EXPECT_GT(seen.size(), 150u) << "the random part must vary, attempt " << r.attempt;
  }
}

}  // namespace
}  // namespace quelto::agent
