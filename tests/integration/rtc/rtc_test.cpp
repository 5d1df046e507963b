// The WebRTC link against aiortc, over loopback: channels, message sizes and order, the
// message-size limit, video tracks added by renegotiation and decoded by the viewer,
// keyframe requests, and closing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <map>

#include "integration/rtc/h264_source.hpp"
#include "integration/rtc/interop.hpp"

namespace quelto::agent::rtc::interop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::size_t kViewerLimit = std::size_t{2} << 20;

class RtcInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(sodium_init() >= 0, true); }

  void run(std::function<asio::awaitable<void>(Session&)> scenario, std::size_t queue_capacity = 64) {
    Session session(io_, *factory_, QUELTO_RTC_VIEWER, queue_capacity);
    run_scenario(io_, [&]() -> asio::awaitable<void> { co_await scenario(session); });
  }

  asio::io_context io_;
  // One per test, ended before `io_`: a closed link's last references go on the stack's
  // signaling thread, and ending the factory waits for that thread to be done with them.
  std::shared_ptr<PeerFactory> factory_ = make_webrtc_factory({.loopback_only = true});
};

asio::awaitable<Status> send(Session& s, ChannelKind channel, std::span<const std::uint8_t> bytes) {
  co_return co_await s.link->send(channel, bytes);
}

// What the viewer reported receiving, one "size sha256" per message.
asio::awaitable<std::vector<std::string>> viewer_received(Session& s, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    Json report = co_await s.viewer.next("message");
    out.push_back(report["label"].get<std::string>() + " " + std::to_string(report["size"].get<std::size_t>()) + " " +
                  report["sha256"].get<std::string>());
  }
  co_return out;
}

// Channels that closed or lost a message. (An ICE "Disconnected" is left out: on a loaded
// machine aiortc can fall silent for longer than the stack's 2.5 s receive timeout.)
std::vector<std::string> transport_failures(const LinkRecord& record) {
  std::vector<std::string> out;
  for (const auto& reason : record.down) {
    if (!reason.starts_with("ICE: ")) out.push_back(reason);
  }
  return out;
}

std::string summary(std::string_view label, std::span<const std::uint8_t> bytes) {
  return std::string(label) + " " + std::to_string(bytes.size()) + " " + sha256_hex(bytes);
}

TEST_F(RtcInterop, ChannelsCarryMessagesBothWaysWithinTheViewersLimit) {
  run([](Session& s) -> asio::awaitable<void> {
    co_await s.connect(kViewerLimit);
    EXPECT_THAT(s.record.openings, ElementsAre("quelto/control", "quelto/input", "quelto/bulk", "all"));
    EXPECT_THAT(s.last_offer, HasSubstr("a=max-message-size:16777216"));
    EXPECT_EQ(s.link->max_message_size(), kViewerLimit);
    for (int i = 0; i < 3; ++i) {
      Json open = co_await s.viewer.next("open");
      EXPECT_TRUE(open["ordered"].get<bool>());
      EXPECT_EQ(open["protocol"], "");
    }

    // 1 B, 64 KiB and 1 MiB each way, each arriving whole.
    const std::vector<std::size_t> sizes = {1, 65536, 1 << 20};
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto message = pattern(i, sizes[i]);
      auto status = co_await send(s, ChannelKind::bulk, message);
      require(status.has_value(), "send: " + (status ? std::string() : status.error().to_string()));
      sent.push_back(summary("quelto/bulk", message));
    }
    const auto sizes_received = co_await viewer_received(s, sizes.size());
    EXPECT_EQ(sizes_received, sent);
    s.viewer.send({{"t", "send"}, {"label", "quelto/bulk"}, {"sizes", sizes}});
    co_await wait_until([&] { return s.record.on(ChannelKind::bulk).size() >= sizes.size(); }, kPeerWait);
    require(s.record.on(ChannelKind::bulk).size() == sizes.size(), "the viewer's messages did not all arrive");
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(s.record.on(ChannelKind::bulk)[i], pattern(i, sizes[i]));

    // Above the viewer's limit: refused before the stack sees it; the channel goes on.
    const std::vector<std::uint8_t> too_big(kViewerLimit + 1, 0x42);
    auto refused = co_await send(s, ChannelKind::bulk, too_big);
    require(!refused.has_value(), "an over-limit message was taken");
    EXPECT_EQ(refused.error().to_string(),
              "mandando por quelto/bulk: el mensaje de 2097153 bytes supera el máximo de 2097152 bytes");
    const auto exactly = pattern(7, kViewerLimit);
    EXPECT_TRUE(co_await send(s, ChannelKind::bulk, exactly));
    const auto exactly_received = co_await viewer_received(s, 1);
    EXPECT_EQ(exactly_received, std::vector<std::string>{summary("quelto/bulk", exactly)});
    const auto one = pattern(9, 1);
    EXPECT_TRUE(co_await send(s, ChannelKind::input, one));
    const auto one_received = co_await viewer_received(s, 1);
    EXPECT_EQ(one_received, std::vector<std::string>{summary("quelto/input", one)});

    // 8 MiB in 16 KiB messages: more than the channel may queue, so sends wait for room.
    constexpr std::size_t kBulkMessages = 512;
    s.viewer.send({{"t", "count"}, {"label", "quelto/bulk"}, {"messages", kBulkMessages}});
    co_await s.viewer.next("counting");
    const auto chunk = pattern(3, 16 * 1024);
    for (std::size_t i = 0; i < kBulkMessages; ++i) {
      auto status = co_await send(s, ChannelKind::bulk, chunk);
      require(status.has_value(), "bulk send: " + (status ? std::string() : status.error().to_string()));
    }
    Json counted = co_await s.viewer.next("counted", kPeerWait);
    EXPECT_EQ(counted["bytes"].get<std::size_t>(), kBulkMessages * chunk.size());

    // 2,000 small messages each way, in order; text and binary arrive alike. One way at a
    // time: aiortc's SCTP, in Python, is the slow side.
    constexpr std::size_t kSmall = 2000;
    std::vector<std::string> small_sent;
    for (std::size_t i = 0; i < kSmall; ++i) {
      const std::string text = "a-" + std::to_string(i);
      const std::vector<std::uint8_t> bytes(text.begin(), text.end());
      EXPECT_TRUE(co_await send(s, ChannelKind::control, bytes));
      small_sent.push_back(summary("quelto/control", bytes));
    }
    const auto small_received = co_await viewer_received(s, kSmall);
    EXPECT_EQ(small_received, small_sent);
    s.viewer.send({{"t", "send_small"}, {"label", "quelto/control"}, {"count", kSmall}});
    co_await wait_until([&] { return s.record.on(ChannelKind::control).size() >= kSmall; }, kPeerWait);
    const auto& received = s.record.on(ChannelKind::control);
    require(received.size() == kSmall, "the viewer's small messages did not all arrive");
    for (std::size_t i = 0; i < kSmall; ++i) {
      EXPECT_EQ(std::string(received[i].begin(), received[i].end()), "v-" + std::to_string(i));
    }

    EXPECT_THAT(transport_failures(s.record), IsEmpty());
    co_await s.close();
    EXPECT_EQ(co_await s.viewer.finish(), 0);
  });
}

TEST_F(RtcInterop, VideoTracksAddedByRenegotiationAreDecodedAndAskForKeyframes) {
  // This binary must run the system's OpenH264, not the copy inside the WebRTC archive.
  const OpenH264Version version = WelsGetCodecVersion();
  ASSERT_EQ(version.uMajor, 2u);
  ASSERT_EQ(version.uMinor, 3u);

  run([](Session& s) -> asio::awaitable<void> {
    co_await s.connect();
    struct Display {
      VideoTrackSpec spec;
      int width;
      int height;
    };
    const std::vector<Display> displays = {
        {{"0", "video-0", "quelto-0", "Monitor 0", 0x1badcafe}, 1280, 720},
        {{"1", "video-1", "quelto-1", "Monitor 1", 0x0defaced}, 1024, 640},
    };
    std::vector<std::shared_ptr<VideoTrack>> tracks;
    for (const auto& display : displays) {
      auto track = co_await s.link->add_video_track(display.spec);
      require(track.has_value(), "add_video_track: " + (track ? std::string() : track.error().to_string()));
      tracks.push_back(*track);
    }
    co_await s.negotiate();
    for (std::size_t i = 0; i < displays.size(); ++i) {
      EXPECT_THAT(s.last_offer, HasSubstr("a=msid:" + displays[i].spec.stream_id + " " + displays[i].spec.track_id));
      EXPECT_EQ(tracks[i]->ssrc(), displays[i].spec.ssrc) << "the wanted SSRC is the one on the wire";
      auto codecs = co_await tracks[i]->negotiated_codecs();
      require(codecs.has_value() && !codecs->empty(), "no codec negotiated");
      EXPECT_EQ(codecs->front().mime_type, "video/H264");
      EXPECT_EQ(codecs->front().clock_rate, 90000u);
    }

    // 1.5 s of video on both tracks while the control channel keeps talking. The viewer asks
    // for a key frame on the first track partway through.
    constexpr int kFrames = 45;
    std::vector<std::unique_ptr<H264Source>> encoders;
    for (const auto& display : displays) encoders.push_back(std::make_unique<H264Source>(display.width, display.height, 30));
    std::vector<int> pushed(displays.size(), 0);
    s.viewer.send({{"t", "send_small"}, {"label", "quelto/control"}, {"count", kFrames}});
    std::size_t keyframes_seen = 0;
    for (int n = 0; n < kFrames; ++n) {
      for (; keyframes_seen < s.record.keyframes.size(); ++keyframes_seen) {
        const auto& request = s.record.keyframes[keyframes_seen];
        encoders[static_cast<std::size_t>(std::stoi(request.display_id))]->force_idr();
      }
      for (std::size_t t = 0; t < displays.size(); ++t) {
        auto unit = encoders[t]->next(n);
        if (unit.empty()) continue;
        require(tracks[t]->push(unit, static_cast<std::uint32_t>(displays[t].width),
                                static_cast<std::uint32_t>(displays[t].height)),
                "push refused");
        ++pushed[t];
      }
      const std::string text = "frame-" + std::to_string(n);
      EXPECT_TRUE(co_await send(s, ChannelKind::control, std::vector<std::uint8_t>(text.begin(), text.end())));
      if (n == 15) s.viewer.send({{"t", "pli"}, {"track_id", "video-0"}});
      co_await sleep_for(33ms);
    }

    Json pli = co_await s.viewer.next("pli_sent");
    EXPECT_EQ(pli["ssrc"].get<std::uint32_t>(), displays[0].spec.ssrc);
    const bool asked = co_await wait_until(
        [&] {
          return std::ranges::any_of(s.record.keyframes, [](const KeyframeRequest& r) {
            return r.display_id == "0" && r.reason == KeyframeReason::viewer_request;
          });
        },
        kPeerWait);
    EXPECT_TRUE(asked) << "the viewer's PLI did not become a keyframe request for display 0";

    co_await sleep_for(500ms);
    s.viewer.send({{"t", "video_report"}});
    Json report = co_await s.viewer.next("video");
    std::map<std::string, Json> by_track;
    for (const auto& track : report["tracks"]) by_track[track["track_id"].get<std::string>()] = track;
    for (std::size_t t = 0; t < displays.size(); ++t) {
      const Json& track = by_track[displays[t].spec.track_id];
      require(!track.is_null(), "the viewer got no track " + displays[t].spec.track_id);
      EXPECT_EQ(track["own_id"], displays[t].spec.track_id) << "the id the viewer's own stack gave the track";
      // aiortc holds each frame back until a packet of the next one comes.
      EXPECT_GE(track["frames"].get<int>(), pushed[t] - 2) << displays[t].spec.track_id;
      EXPECT_EQ(track["width"].get<int>(), displays[t].width);
      EXPECT_EQ(track["height"].get<int>(), displays[t].height);
      EXPECT_GE(track["keyframes"].get<int>(), 1);
    }
    EXPECT_EQ((co_await viewer_received(s, kFrames)).size(), static_cast<std::size_t>(kFrames));
    co_await wait_until([&] { return s.record.on(ChannelKind::control).size() >= kFrames; }, kPeerWait);
    EXPECT_EQ(s.record.on(ChannelKind::control).size(), static_cast<std::size_t>(kFrames));
    EXPECT_THAT(transport_failures(s.record), IsEmpty());

    co_await s.close();
    EXPECT_FALSE(tracks[0]->push(encoders[0]->next(kFrames), 1280, 720)) << "a closed link takes no frames";
    EXPECT_EQ(co_await s.viewer.finish(), 0);
  });
}

TEST_F(RtcInterop, AChannelTheViewerOpensIsClosedAtOnce) {
  run([](Session& s) -> asio::awaitable<void> {
    co_await s.connect();
    s.viewer.send({{"t", "open_own"}, {"label", "intruso"}});
    Json closed = co_await s.viewer.next("channel_closed");
    EXPECT_EQ(closed["label"], "intruso");
    // The agent's own channels are untouched and nothing reached the session.
    const std::vector<std::uint8_t> ping{'p'};
    EXPECT_TRUE(co_await send(s, ChannelKind::control, ping));
    EXPECT_EQ((co_await viewer_received(s, 1)).size(), 1u);
    EXPECT_THAT(transport_failures(s.record), IsEmpty());
    EXPECT_THAT(s.record.openings, ElementsAre("quelto/control", "quelto/input", "quelto/bulk", "all"));
    co_await s.close();
    EXPECT_EQ(co_await s.viewer.finish(), 0);
  });
}

TEST_F(RtcInterop, CloseIsIdempotentAndNeverWaitsForAFullEventQueue) {
  run(
      [](Session& s) -> asio::awaitable<void> {
        co_await s.connect();
        // The session stops reading; the viewer floods the control channel.
        s.record.paused = true;
        s.viewer.send({{"t", "send_small"}, {"label", "quelto/control"}, {"count", 500}});
        co_await sleep_for(300ms);
        const auto started = std::chrono::steady_clock::now();
        co_await s.link->close();
        co_await s.link->close();
        // Waiting for room in the queue would wait for ever: nobody reads it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

        const std::vector<std::uint8_t> one_byte(1, 1);
        auto after = co_await s.link->send(ChannelKind::control, one_byte);
        require(!after.has_value(), "a closed link sent");
        EXPECT_EQ(after.error().to_string(), "mandando por quelto/control: la conexión está cerrada");
        EXPECT_FALSE(co_await s.link->create_offer());

        // Nothing more arrives once the queue has been emptied.
        s.record.paused = false;
        co_await sleep_for(100ms);
        const std::size_t seen = s.record.on(ChannelKind::control).size();
        EXPECT_LT(seen, 500u);
        co_await sleep_for(300ms);
        EXPECT_EQ(s.record.on(ChannelKind::control).size(), seen);

        for (int i = 0; i < 3; ++i) co_await s.viewer.next("channel_closed");
        s.viewer.send({{"t", "close"}});
        co_await s.viewer.next("closed");
        EXPECT_EQ(co_await s.viewer.finish(), 0);
      },
      /*queue_capacity=*/4);
}

}  // namespace
}  // namespace quelto::agent::rtc::interop
