#include "agent/rtc/sdp.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quelto::agent::rtc::sdp {
namespace {

// The shape of the stack's offers after a renegotiation that added two tracks.
constexpr std::string_view kOffer =
    "v=0\r\n"
    "o=- 123 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "a=mid:1\r\n"
    "a=msid:quelto-0 video-0\r\n"
    "a=ssrc-group:FID 1111 2222\r\n"
    "a=ssrc:1111 cname:c\r\n"
    "a=ssrc:1111 msid:quelto-0 video-0\r\n"
    "a=ssrc:2222 cname:c\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "a=mid:2\r\n"
    "a=msid:quelto-1 video-1\r\n"
    "a=ssrc-group:FID 3333 4444\r\n"
    "a=ssrc:3333 cname:c\r\n"
    "a=ssrc:33334 cname:not-the-same\r\n"
    "a=ssrc:4444 cname:c\r\n";

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
    out.replace(at, from.size(), to);
  }
  return out;
}

TEST(SdpTest, MaxMessageSizeIsRewrittenKeepingLineEnds) {
  const std::string out = with_max_message_size(kOffer, 16777216);
  EXPECT_EQ(out, replaced(kOffer, "a=max-message-size:262144\r\n", "a=max-message-size:16777216\r\n"));
  EXPECT_EQ(with_max_message_size("v=0\nm=application 9\na=max-message-size:5\n", 7),
            "v=0\nm=application 9\na=max-message-size:7\n");
  EXPECT_EQ(with_max_message_size("v=0\r\ns=-\r\n", 7), "v=0\r\ns=-\r\n");
}

TEST(SdpTest, PeerMessageLimit) {
  struct Case {
    std::string_view sdp;
    std::size_t limit;
  };
  const Case cases[] = {
      {"v=0\r\nm=application 9\r\na=max-message-size:1048576\r\n", 1048576},
      {"v=0\r\nm=application 9\r\n", 65536},                                    // absent: the SDP default
      {"v=0\r\na=max-message-size:0\r\n", std::numeric_limits<std::size_t>::max()},  // 0: no limit
      {"v=0\r\na=max-message-size:lots\r\n", 65536},
      {"a=max-message-size:65536", 65536},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_message_limit(c.sdp), c.limit) << c.sdp;
}

TEST(SdpTest, TrackSsrcReplacesOnlyThatSectionsPrimarySsrc) {
  const std::string out = with_track_ssrc(kOffer, "quelto-1", "video-1", 5555);
  std::string expected = replaced(kOffer, "FID 3333 4444", "FID 5555 4444");
  expected = replaced(expected, "a=ssrc:3333 cname:c", "a=ssrc:5555 cname:c");
  EXPECT_EQ(out, expected);
}

TEST(SdpTest, TrackSsrcLeavesTheTextAloneWhenItCannotApply) {
  EXPECT_EQ(with_track_ssrc(kOffer, "quelto-1", "video-1", 2222), kOffer) << "taken by the other track";
  EXPECT_EQ(with_track_ssrc(kOffer, "quelto-1", "video-1", 3333), kOffer) << "already the one";
  EXPECT_EQ(with_track_ssrc(kOffer, "quelto-7", "video-7", 5555), kOffer) << "no such track";
  constexpr std::string_view kNoSsrc = "v=0\r\nm=video 9\r\na=msid:quelto-0 video-0\r\n";
  EXPECT_EQ(with_track_ssrc(kNoSsrc, "quelto-0", "video-0", 5555), kNoSsrc);
}

}  // namespace
}  // namespace quelto::agent::rtc::sdp
