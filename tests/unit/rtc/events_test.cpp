#include "agent/rtc/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

#include "common/log.hpp"
#include "unit/rtc/event_queue.hpp"

namespace quelto::agent::rtc {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

RtcEvent numbered(std::size_t i) { return ChannelMessage{ChannelKind::bulk, bytes_of(std::to_string(i))}; }

struct FeedFixture : ::testing::Test {
  std::shared_ptr<RtcEventQueue> make_queue(std::size_t capacity) {
    return std::make_shared<RtcEventQueue>(io.get_executor(), capacity);
  }
  asio::io_context io;
};

using EventFeedTest = FeedFixture;

TEST_F(EventFeedTest, ProducersNeverWaitAndOrderSurvivesAFullQueue) {
  auto queue = make_queue(4);
  auto feed = EventFeed::create(queue);
  constexpr std::size_t kCount = 2000;
  // Nobody reads while the producer runs: it must get through regardless.
  std::thread producer([&] {
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(feed->post(numbered(i)));
  });
  producer.join();

  auto events = receive(io, *queue, kCount);
  ASSERT_EQ(events.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(describe(events[i]), "message quelto/bulk " + std::to_string(i));
}

TEST_F(EventFeedTest, OverflowReportsTransportDownOnceAndTakesNothingMore) {
  auto queue = make_queue(1);
  auto feed = EventFeed::create(queue, /*byte_limit=*/1000);
  const std::vector<std::uint8_t> big(300, 'x');
  ASSERT_TRUE(feed->post(ChannelMessage{ChannelKind::bulk, big}));  // straight into the queue: 364
  ASSERT_TRUE(feed->post(ChannelMessage{ChannelKind::bulk, big}));  // backlog: 728
  EXPECT_FALSE(feed->post(ChannelMessage{ChannelKind::bulk, big}));  // over the limit
  EXPECT_FALSE(feed->post(IceState{IceConnectionState::connected}));

  auto events = receive(io, *queue, 4, std::chrono::milliseconds(200));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ChannelMessage>(events[1]).bytes.size(), 300u);
  EXPECT_EQ(describe(events[2]), "down " + std::string(EventFeed::kOverflowReason));
}

TEST_F(EventFeedTest, MessagesCountAgainstTheLimitUntilTheSessionDropsThem) {
  // A queue with room for every message: its count alone bounds nothing in bytes.
  auto queue = make_queue(64);
  auto feed = EventFeed::create(queue, /*byte_limit=*/1000);
  const std::vector<std::uint8_t> big(300, 'x');
  ASSERT_TRUE(feed->post(ChannelMessage{ChannelKind::control, big}));
  ASSERT_TRUE(feed->post(ChannelMessage{ChannelKind::control, big}));
  {
    // The session handles the first one: its bytes count no more.
    auto handled = take_ready(*queue);
    ASSERT_EQ(handled.size(), 2u);
    handled.pop_back();
    for (auto& event : handled) queue->try_send(boost::system::error_code{}, std::move(event));
  }
  ASSERT_TRUE(feed->post(ChannelMessage{ChannelKind::control, big}));  // 728 held
  EXPECT_FALSE(feed->post(ChannelMessage{ChannelKind::control, big}));  // 1092: over
  auto events = take_ready(*queue);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(describe(events[2]), "down " + std::string(EventFeed::kOverflowReason));
}

TEST_F(EventFeedTest, CloseReleasesAForwardThatWaitsForRoom) {
  auto queue = make_queue(1);
  auto feed = EventFeed::create(queue);
  ASSERT_TRUE(feed->post(numbered(0)));
  ASSERT_TRUE(feed->post(numbered(1)));  // the forward now waits for room that never comes
  io.run_for(std::chrono::milliseconds(20));

  feed->close();
  feed->close();
  io.restart();
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(io.stopped()) << "the forward still waits";
  EXPECT_EQ(feed.use_count(), 1) << "a task still holds the feed";
  EXPECT_FALSE(feed->post(numbered(2)));
  EXPECT_THAT(describe(take_ready(*queue)), ElementsAre("message quelto/bulk 0"));
}

TEST_F(EventFeedTest, AQueueClosedBySessionStopsTheFeed) {
  auto queue = make_queue(4);
  auto feed = EventFeed::create(queue);
  queue->close();
  EXPECT_FALSE(feed->post(numbered(0)));
  EXPECT_TRUE(feed->is_closed());
}

struct PeerEventsTest : FeedFixture {
  std::shared_ptr<RtcEventQueue> queue = make_queue(64);
  PeerEvents events{"s-1", EventFeed::create(queue)};
  std::vector<std::string> delivered() { return describe(take_ready(*queue)); }
};

TEST_F(PeerEventsTest, ChannelsOpenFollowsTheThirdOpeningInAnyOrder) {
  std::array<ChannelKind, 3> order = kChannelKinds;
  do {
    auto queue_for_order = make_queue(64);
    PeerEvents per_order("s-1", EventFeed::create(queue_for_order));
    std::vector<std::string> expected;
    for (ChannelKind kind : order) {
      per_order.channel_open(kind);
      expected.push_back("open " + std::string(channel_label(kind)));
    }
    expected.push_back("all open");
    EXPECT_THAT(describe(take_ready(*queue_for_order)), ElementsAreArray(expected));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(PeerEventsTest, TwoOpeningsAreNotAllOpen) {
  events.channel_open(ChannelKind::control);
  events.channel_open(ChannelKind::bulk);
  EXPECT_THAT(delivered(), ElementsAre("open quelto/control", "open quelto/bulk"));
}

TEST_F(PeerEventsTest, IceStatesThatEndTheTransportAlsoReportItDown) {
  for (auto state : {IceConnectionState::checking, IceConnectionState::connected, IceConnectionState::disconnected}) {
    events.ice_state(state);
  }
  EXPECT_THAT(delivered(),
              ElementsAre("ice Checking", "ice Connected", "ice Disconnected", "down ICE: Disconnected"));
}

TEST(IceConnectionStateTest, NamesAndWhichEndTheTransport) {
  struct Case {
    IceConnectionState state;
    std::string_view name;
    bool ends;
  };
  const Case cases[] = {
      {IceConnectionState::unspecified, "Unspecified", false}, {IceConnectionState::new_, "New", false},
      {IceConnectionState::checking, "Checking", false},       {IceConnectionState::connected, "Connected", false},
      {IceConnectionState::completed, "Completed", false},     {IceConnectionState::disconnected, "Disconnected", true},
      {IceConnectionState::failed, "Failed", true},            {IceConnectionState::closed, "Closed", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ice_state_name(c.state), c.name);
    EXPECT_EQ(ends_transport(c.state), c.ends) << c.name;
  }
}

TEST_F(PeerEventsTest, ClosedChannelIsReportedDownAndItsErrorLogged) {
  log::set_filter(log::Filter::default_filter());
  log::CaptureSink log;
  events.channel_closed(ChannelKind::input, "");
  EXPECT_FALSE(log.contains("error en el canal"));
  events.channel_closed(ChannelKind::bulk, "SCTP abort");
  ASSERT_TRUE(log.contains("error en el canal"));
  EXPECT_THAT(log.text(), ::testing::HasSubstr("canal=quelto/bulk"));
  EXPECT_THAT(delivered(), ElementsAre("down el canal quelto/input se cerró", "down el canal quelto/bulk se cerró"));
}

TEST_F(PeerEventsTest, UnserialisableCandidateIsLoggedAndSkipped) {
  log::set_filter(log::Filter::default_filter());
  log::CaptureSink log;
  events.local_candidate(std::nullopt, "0", 0);
  events.local_candidate("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", std::nullopt, std::nullopt);
  EXPECT_TRUE(log.contains("no se pudo serializar un candidato ICE local"));
  auto ready = take_ready(*queue);
  ASSERT_EQ(ready.size(), 1u);
  const auto& candidate = std::get<LocalCandidate>(ready[0]);
  EXPECT_EQ(candidate.session_id, "s-1");
  EXPECT_EQ(candidate.sdp_mid, std::nullopt);
  EXPECT_EQ(candidate.sdp_mline_index, std::nullopt);
}

TEST_F(PeerEventsTest, MessagesKeepTheirBytesEmptyOnesIncluded) {
  events.channel_message(ChannelKind::control, {});
  const auto payload = bytes_of("{\"v\":1}");
  events.channel_message(ChannelKind::control, payload);
  auto ready = take_ready(*queue);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_THAT(std::get<ChannelMessage>(ready[0]).bytes, IsEmpty());
  EXPECT_EQ(std::get<ChannelMessage>(ready[1]).bytes, payload);
}

TEST_F(PeerEventsTest, NothingIsPostedOrLoggedAfterClose) {
  log::set_filter(log::Filter::default_filter());
  log::CaptureSink log;
  events.close();
  events.channel_open(ChannelKind::control);
  events.ice_state(IceConnectionState::failed);
  events.channel_closed(ChannelKind::bulk, "abort");
  events.local_candidate(std::nullopt, std::nullopt, std::nullopt);
  events.keyframe_request("0", KeyframeReason::viewer_request);
  EXPECT_THAT(delivered(), IsEmpty());
  EXPECT_THAT(log.records(), IsEmpty());
}

}  // namespace
}  // namespace quelto::agent::rtc
