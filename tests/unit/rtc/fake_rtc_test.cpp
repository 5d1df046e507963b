// The fake keeps the transport's contract, so that tests built on it see what the real
// link would do.
#include "support/fake_rtc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/rtc/event_queue.hpp"

namespace quelto::agent::rtc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct FakeRtcTest : ::testing::Test {
  FakeRtcTest() {
    link = await_now(io, factory.create_peer({"s-1", {}, queue})).value();
    fake = factory.last_link();
  }
  Status send(ChannelKind channel, std::size_t size) {
    const std::vector<std::uint8_t> message(size, 0x5a);
    return await_now(io, link->send(channel, message));
  }
  Status answer(std::string_view limit_line) {
    return await_now(io, link->set_remote_description("v=0\r\nm=application 9\r\n" + std::string(limit_line)));
  }

  asio::io_context io;
  std::shared_ptr<RtcEventQueue> queue = std::make_shared<RtcEventQueue>(io.get_executor(), 64);
  FakePeerFactory factory;
  std::shared_ptr<PeerLink> link;
  std::shared_ptr<FakePeerLink> fake;
};

TEST_F(FakeRtcTest, OverLimitSendIsRefusedAndTheLinkStaysUp) {
  EXPECT_EQ(link->max_message_size(), kDefaultRemoteMaxMessageSize);
  ASSERT_TRUE(answer("a=max-message-size:1048576\r\n"));
  EXPECT_EQ(link->max_message_size(), 1048576u);
  auto refused = send(ChannelKind::bulk, 1048577);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "mandando por quelto/bulk: el mensaje de 1048577 bytes supera el máximo de 1048576 bytes");
  EXPECT_TRUE(send(ChannelKind::bulk, 1048576));
  EXPECT_THAT(take_ready(*queue), IsEmpty());
}

TEST_F(FakeRtcTest, RefusedSendIsFatalForTheChannel) {
  fake->fail_next(FakeOperation::send, "la pila no aceptó el mensaje");
  auto lost = send(ChannelKind::control, 10);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "mandando por quelto/control: la pila no aceptó el mensaje");
  EXPECT_FALSE(send(ChannelKind::control, 10)) << "the channel's sequence is broken for good";
  EXPECT_TRUE(send(ChannelKind::bulk, 10));
  EXPECT_THAT(describe(take_ready(*queue)), ElementsAre("down mandando por quelto/control: la pila no aceptó el mensaje"));
}

TEST_F(FakeRtcTest, CandidatesBeforeTheAnswerWaitForIt) {
  ASSERT_TRUE(await_now(io, link->add_remote_candidate({"candidate:1", "0", 0})));
  EXPECT_THAT(fake->added_candidates(), IsEmpty());
  ASSERT_TRUE(answer(""));
  ASSERT_TRUE(await_now(io, link->add_remote_candidate({"candidate:2", std::nullopt, 0})));
  auto added = fake->added_candidates();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].candidate, "candidate:1");
  EXPECT_EQ(added[1].candidate, "candidate:2");
}

TEST_F(FakeRtcTest, OffersCarryTheFingerprintAndTheTracks) {
  fake->set_fingerprint("sha-256 AA:BB");
  auto track = await_now(io, link->add_video_track({"0", "video-0", "quelto-0", "Monitor 0", 1234})).value();
  auto offer = await_now(io, link->create_offer()).value();
  EXPECT_THAT(offer, ::testing::HasSubstr("a=fingerprint:sha-256 AA:BB\r\n"));
  EXPECT_THAT(offer, ::testing::HasSubstr("a=msid:quelto-0 video-0\r\na=rtpmap:96 H264/90000"));
  EXPECT_THAT(offer, ::testing::HasSubstr("a=ssrc:1234 cname:quelto"));
  fake->fail_next(FakeOperation::create_offer, "boom");
  EXPECT_EQ(await_now(io, link->create_offer()).error().to_string(), "creando la oferta: boom");
}

TEST_F(FakeRtcTest, CloseEndsTheEventsAndIsIdempotent) {
  await_now(io, link->close());
  await_now(io, link->close());
  fake->open_channels();
  EXPECT_THAT(take_ready(*queue), IsEmpty());
  EXPECT_EQ(fake->close_count(), 2);
  EXPECT_FALSE(send(ChannelKind::control, 1));
}

}  // namespace
}  // namespace quelto::agent::rtc
