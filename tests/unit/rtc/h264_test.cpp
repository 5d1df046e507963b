#include "agent/rtc/h264.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quelto::agent::rtc::h264 {
namespace {

using std::chrono::milliseconds;

// NAL unit headers: SPS 0x67, PPS 0x68, IDR slice 0x65, non-IDR slice 0x41, SEI 0x06.
TEST(H264Test, IdrIsTheTypeOfTheFirstSlice) {
  struct Case {
    std::vector<std::uint8_t> unit;
    bool idr;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88}, true},
      {{0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}, true},  // short start codes
      {{0, 0, 0, 1, 0x41, 0x9a}, false},
      {{0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x65}, false},  // the first slice decides
      {{0, 0, 0, 1, 0x67, 0x42}, false},                                        // no slice at all
      {{0x65, 0x88, 0x84}, false},                                              // no start code
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_idr(c.unit), c.idr) << "unit of " << c.unit.size() << " bytes";
}

struct FrameGateTest : ::testing::Test {
  FrameGate gate;
  FrameGate::TimePoint now{};
  FrameGate::Decision frame(std::uint64_t sequence, bool idr, bool wanted = false) {
    return gate.on_frame(sequence, idr, wanted, now);
  }
};

TEST_F(FrameGateTest, AStreamStartsAtItsFirstIdr) {
  auto first = frame(0, false);
  EXPECT_FALSE(first.send);
  EXPECT_EQ(first.request, KeyframeReason::frames_lost);
  auto second = frame(1, false);
  EXPECT_FALSE(second.send);
  EXPECT_EQ(second.request, std::nullopt) << "one request stays outstanding";
  EXPECT_TRUE(frame(2, true).send);
  EXPECT_TRUE(frame(3, false).send);
}

TEST_F(FrameGateTest, AGapHoldsPFramesBackUntilTheNextIdr) {
  EXPECT_TRUE(frame(0, true).send);
  EXPECT_TRUE(frame(1, false).send);
  auto after_gap = frame(4, false);
  EXPECT_FALSE(after_gap.send);
  EXPECT_EQ(after_gap.request, KeyframeReason::frames_lost);
  EXPECT_FALSE(frame(5, false).send);
  EXPECT_TRUE(frame(6, true).send);
  EXPECT_TRUE(frame(7, false).send);
}

TEST_F(FrameGateTest, TheViewersWishIsPassedOnWithoutHoldingAnythingBack) {
  EXPECT_TRUE(frame(0, true).send);
  auto wanted = frame(1, false, /*wanted=*/true);
  EXPECT_TRUE(wanted.send);
  EXPECT_EQ(wanted.request, KeyframeReason::viewer_request);
  EXPECT_EQ(frame(2, false, true).request, std::nullopt) << "already asked";
  EXPECT_TRUE(frame(3, true).send);
  EXPECT_EQ(frame(4, false, true).request, KeyframeReason::viewer_request) << "answered, so a new one counts";
}

TEST_F(FrameGateTest, AnUnansweredRequestIsRepeatedAfterASecond) {
  EXPECT_EQ(frame(0, false).request, KeyframeReason::frames_lost);
  now += milliseconds(999);
  EXPECT_EQ(frame(1, false).request, std::nullopt);
  now += milliseconds(1);
  EXPECT_EQ(frame(2, false).request, KeyframeReason::frames_lost);
}

}  // namespace
}  // namespace quelto::agent::rtc::h264
