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

TEST(SdpTest, MsidSemanticListsTheStreamOfEverySection) {
  // The library lists the first video section's stream only.
  const std::string offer = replaced(kOffer, "t=0 0\r\n", "t=0 0\r\na=msid-semantic: WMS quelto-0\r\n");
  EXPECT_EQ(with_every_stream_in_msid_semantic(offer),
            replaced(offer, "a=msid-semantic: WMS quelto-0\r\n", "a=msid-semantic: WMS quelto-0 quelto-1\r\n"));

  struct Case {
    std::string_view sdp;
    std::string_view expected;
  };
  const Case cases[] = {
      // Already complete (or everything listed): unchanged.
      {"v=0\r\na=msid-semantic: WMS a b\r\nm=video 9\r\na=msid:b t\r\nm=video 9\r\na=msid:a t\r\n",
       "v=0\r\na=msid-semantic: WMS a b\r\nm=video 9\r\na=msid:b t\r\nm=video 9\r\na=msid:a t\r\n"},
      {"v=0\r\na=msid-semantic: WMS *\r\nm=video 9\r\na=msid:a t\r\n",
       "v=0\r\na=msid-semantic: WMS *\r\nm=video 9\r\na=msid:a t\r\n"},
      // An empty list (the data channels' offer had no stream), one stream named twice.
      {"v=0\na=msid-semantic: WMS\nm=video 9\na=msid:a t0\nm=video 9\na=msid:a t1\n",
       "v=0\na=msid-semantic: WMS a\nm=video 9\na=msid:a t0\nm=video 9\na=msid:a t1\n"},
      // No line yet: one before the first media section. No stream: nothing to add.
      {"v=0\r\nt=0 0\r\nm=video 9\r\na=msid:a t\r\n",
       "v=0\r\nt=0 0\r\na=msid-semantic: WMS a\r\nm=video 9\r\na=msid:a t\r\n"},
      {"v=0\r\nm=application 9\r\na=mid:0\r\n", "v=0\r\nm=application 9\r\na=mid:0\r\n"},
      // "-" is no stream.
      {"v=0\r\nm=video 9\r\na=msid:- t\r\n", "v=0\r\nm=video 9\r\na=msid:- t\r\n"},
      // An id that is no SDP token (here with a carriage return before the line end) is
      // not listed: it would not read back as the same id.
      {"v=0\na=msid-semantic: WMS\nm=video 9\na=msid:a\r b\n", "v=0\na=msid-semantic: WMS\nm=video 9\na=msid:a\r b\n"},
      // Blanks around an id are not part of it, on either line.
      {"v=0\r\na=msid-semantic: WMS a\t\r\nm=video 9\r\na=msid:a\t\r\n",
       "v=0\r\na=msid-semantic: WMS a\t\r\nm=video 9\r\na=msid:a\t\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_every_stream_in_msid_semantic(c.sdp), c.expected) << c.sdp;
}

TEST(SdpTest, FingerprintsOfEveryLevel) {
  constexpr std::string_view kAnswer =
      "v=0\r\na=fingerprint:sha-256 AA:BB\r\nm=application 9\r\na=fingerprint:sha-256 aa:bb\r\n"
      "m=video 9\r\na=mid:1\r\na=fingerprint:sha-1 CC\r\n";
  const std::vector<std::string_view> expected{"sha-256 AA:BB", "sha-256 aa:bb", "sha-1 CC"};
  EXPECT_EQ(fingerprint_values(kAnswer), expected);
  EXPECT_TRUE(fingerprint_values("v=0\r\nm=video 9\r\n").empty());
}

TEST(SdpTest, FingerprintLinesTakenOutByTheirValue) {
  constexpr std::string_view kAnswer =
      "v=0\r\na=fingerprint:sha-256 AA\r\na=fingerprint:sha-512 BB\nm=application 9\r\n"
      "a=fingerprint:sha-512 CC\r\na=fingerprint:sha-256 AA\r\n a=fingerprint:sha-512 DD\r\na=fingerprint:sha-512 EE";
  const auto drop_512 = [](std::string_view value) { return value.starts_with("sha-512"); };
  // Lines kept as written, line ends included; a line that does not begin with the
  // attribute is none of its lines.
  EXPECT_EQ(without_fingerprints(kAnswer, drop_512),
            "v=0\r\na=fingerprint:sha-256 AA\r\nm=application 9\r\na=fingerprint:sha-256 AA\r\n a=fingerprint:sha-512 DD\r\n");
  EXPECT_EQ(without_fingerprints(kAnswer, [](std::string_view) { return false; }), kAnswer);
  EXPECT_EQ(without_fingerprints("", drop_512), "");
}

TEST(SdpTest, CandidateLinesCountedAndCutAsTheStackReadsThem) {
  constexpr std::string_view kAnswer =
      "v=0\r\n"
      "a=candidate:0 1 udp 1 10.0.0.1 5000 typ host\r\n"  // session level counts too
      "m=application 9\r\n"
      "a=candidate:1 1 udp 1 10.0.0.2 5000 typ host\n"
      "a=candidates:x\r\n"                              // another attribute
      "a=candidate\r\n"                                 // the name alone
      "a=candidate 2 1 udp 1 10.0.0.3 5000 typ host\r\n"
      "A=candidate:3\r\n"
      "a=end-of-candidates\r\n"
      "a=candidate:4 1 udp 1 10.0.0.4 5000 typ host";
  EXPECT_EQ(distinct_candidate_lines(kAnswer), 5u);
  EXPECT_EQ(with_first_distinct_candidate_lines(kAnswer, 5), kAnswer);
  EXPECT_EQ(with_first_distinct_candidate_lines(kAnswer, 100), kAnswer);
  EXPECT_EQ(with_first_distinct_candidate_lines(kAnswer, 2),
            "v=0\r\na=candidate:0 1 udp 1 10.0.0.1 5000 typ host\r\nm=application 9\r\n"
            "a=candidate:1 1 udp 1 10.0.0.2 5000 typ host\na=candidates:x\r\nA=candidate:3\r\na=end-of-candidates\r\n");
  EXPECT_EQ(distinct_candidate_lines(with_first_distinct_candidate_lines(kAnswer, 0)), 0u);
  EXPECT_EQ(distinct_candidate_lines(""), 0u);
}

// Viewers write each candidate in every section of the bundle: one candidate is one line
// text, kept or cut wherever it stands.
TEST(SdpTest, ACandidateRepeatedInSeveralSectionsIsOne) {
  constexpr std::string_view kAnswer =
      "v=0\r\n"
      "m=application 9\r\n"
      "a=candidate:A\r\n"
      "a=candidate:B\r\n"
      "a=candidate:C\r\n"
      "m=video 9\r\n"
      "a=candidate:C\n"  // the same text, whatever its line end
      "a=candidate:A\r\n"
      "a=candidate:D\r\n"
      "a=candidate:A \r\n"  // another text
      "m=video 9\r\n"
      "a=candidate:B\r\n"
      "a=candidate:A\r\n";
  EXPECT_EQ(distinct_candidate_lines(kAnswer), 5u);
  EXPECT_EQ(with_first_distinct_candidate_lines(kAnswer, 5), kAnswer);
  EXPECT_EQ(with_first_distinct_candidate_lines(kAnswer, 2),
            "v=0\r\nm=application 9\r\na=candidate:A\r\na=candidate:B\r\n"
            "m=video 9\r\na=candidate:A\r\n"
            "m=video 9\r\na=candidate:B\r\na=candidate:A\r\n");
  EXPECT_EQ(with_first_distinct_candidate_lines(kAnswer, 3),
            "v=0\r\nm=application 9\r\na=candidate:A\r\na=candidate:B\r\na=candidate:C\r\n"
            "m=video 9\r\na=candidate:C\na=candidate:A\r\n"
            "m=video 9\r\na=candidate:B\r\na=candidate:A\r\n");
  EXPECT_EQ(with_first_distinct_candidate_lines(kAnswer, 0), "v=0\r\nm=application 9\r\nm=video 9\r\nm=video 9\r\n");
}

TEST(SdpTest, SectionsOutsideTheBundle) {
  struct Case {
    std::string sdp;
    std::vector<std::string> outside;
  };
  const Case cases[] = {
      {std::string(kOffer), {}},
      {replaced(kOffer, "BUNDLE 0 1 2", "BUNDLE 0 1"), {"2"}},
      {replaced(kOffer, "a=group:BUNDLE 0 1 2\r\n", ""), {"0", "1", "2"}},
      // A rejected section carries nothing; a second group does not count.
      {replaced(replaced(kOffer, "BUNDLE 0 1 2", "BUNDLE 0 1\r\na=group:BUNDLE 2"), "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:2",
                "m=video 0 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:2"),
       {}},
      {replaced(kOffer, "BUNDLE 0 1 2", "BUNDLE 0 1\r\na=group:BUNDLE 2"), {"2"}},
      {"v=0\r\na=group:BUNDLEX 0\r\nm=application 9\r\na=mid:0\r\n", {"0"}},
      {"v=0\r\na=group:BUNDLE 0\r\nm=application 9\r\na=mid:0\r\nm=video 9\r\n", {"#1"}},
      {"v=0\r\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sections_outside_bundle(c.sdp), c.outside) << c.sdp;
}

}  // namespace
}  // namespace quelto::agent::rtc::sdp
