// A whole session against the in-memory transport: admission, channels, key exchange with
// the test viewer's side, the credential proof, video tracks and renegotiation, and every
// way the session ends.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/audit.hpp"

#include "agent/session/admission.hpp"
#include "crypto/challenge.hpp"
#include "agent/session/loop_work.hpp"
#include "agent/session/notices.hpp"
#include "agent/rtc/sdp.hpp"
#include "agent/signaling_events.hpp"
#include "common/log.hpp"
#include "crypto/frame.hpp"
#include "crypto/transcript.hpp"
#include "session_fixture.hpp"
#include "support/viewer_crypto.hpp"

namespace quelto::agent::session {
namespace {

using namespace std::chrono_literals;
using testing::answer_sdp;
using testing::connect_request_payload;
using testing::kViewerFingerprint;
using testing::kViewerId;
using testing::run;
using testing::settle;

// An answer with the data channels' section and two video sections, each in `group` (the
// BUNDLE line) and with its own fingerprint line.
std::string sectioned_answer(std::string_view group, std::string_view session_fingerprint,
                             std::string_view video_fingerprint) {
  std::string sdp = "v=0\r\na=group:BUNDLE " + std::string(group) + "\r\na=fingerprint:" +
                    std::string(session_fingerprint) + "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
  for (int mid = 1; mid <= 2; ++mid) {
    sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:" + std::to_string(mid) + "\r\na=fingerprint:" +
           std::string(video_fingerprint) +
           "\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n";
  }
  return sdp;
}

// "<hash> " and `bytes` hexadecimal pairs, as a fingerprint under that hash function; `seed`
// tells certificates apart (the in-memory stack checks none).
std::string fingerprint(std::string_view hash, std::size_t bytes, int seed) {
  std::string out(hash);
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{}{:02X}", i == 0 ? " " : ":", (seed * 37 + i * 11) & 0xFF);
  return out;
}

const std::string kViewer384 = fingerprint("sha-384", 48, 1);
const std::string kViewer512 = fingerprint("sha-512", 64, 1);
const std::string kOther256 = fingerprint("sha-256", 32, 2);
const std::string kOther512 = fingerprint("sha-512", 64, 2);

std::string lower_hex(std::string_view hash, std::string_view value) {
  std::string out(value.substr(value.find(' ')));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::string(hash) + out;
}

// An answer with `session_level` fingerprint lines before its sections and `in_sections` in
// each of them: the data channels' section, and with `video` two H.264 sections, all bundled.
std::string listed_answer(const std::vector<std::string>& session_level, const std::vector<std::string>& in_sections,
                          bool video) {
  const auto lines = [](const std::vector<std::string>& values) {
    std::string out;
    for (const auto& value : values) out += "a=fingerprint:" + value + "\r\n";
    return out;
  };
  std::string sdp = std::string("v=0\r\na=group:BUNDLE ") + (video ? "0 1 2" : "0") + "\r\n" + lines(session_level) +
                    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n" + lines(in_sections);
  for (int mid = 1; video && mid <= 2; ++mid) {
    sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:" + std::to_string(mid) + "\r\n" + lines(in_sections) +
           "a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n";
  }
  return sdp;
}

// The fingerprints of an SDP text, in canonical form, in the order written.
std::vector<std::string> fingerprints_of(std::string_view sdp) {
  std::vector<std::string> out;
  for (std::string_view value : rtc::sdp::fingerprint_values(sdp)) out.push_back(crypto::canonical_dtls_fingerprint(value));
  return out;
}

// An SDP text with `count` host candidate lines added, numbered from `first`.
std::string with_candidates(std::string sdp, int count, int first = 0) {
  for (int i = first; i < first + count; ++i) {
    sdp += fmt::format("a=candidate:{} 1 udp 2122260223 10.0.{}.{} 5000 typ host\r\n", i, i / 256, i % 256);
  }
  return sdp;
}

// The viewer's answer as aiortc writes it: the data channels' section and `sections` - 1
// H.264 sections, all bundled, each carrying the same `count` host candidates numbered from
// `first`.
std::string answer_with_candidates_in_every_section(int sections, int count, int first = 0) {
  std::string sdp = "v=0\r\na=group:BUNDLE";
  for (int mid = 0; mid < sections; ++mid) sdp += " " + std::to_string(mid);
  sdp += "\r\na=fingerprint:" + std::string(kViewerFingerprint) + "\r\n";
  for (int mid = 0; mid < sections; ++mid) {
    sdp += mid == 0 ? "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" : "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    sdp += "a=mid:" + std::to_string(mid) + "\r\n";
    if (mid > 0) sdp += "a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n";
    sdp = with_candidates(std::move(sdp), count, first) + "a=end-of-candidates\r\n";
  }
  return sdp;
}

class FlowTest : public testing::ViewerSessionTest {
 protected:
  void SetUp() override {
    ViewerSessionTest::SetUp();
    runtime_.open_capture = [] { return capture::open_capture_source(); };
    runtime_.list_monitors = [](std::span<const std::string> ids) { return capture::list_monitors(ids); };
    ::setenv("QUELTO_CAPTURA", "sintetica-doble", 1);
  }

  std::string audit_text() {
    std::ifstream in(dir_ / "auditoria" / ("sesiones-" + std::to_string(audit_day(wall_.now_unix_ms())) + ".log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Up to `Authenticated`, with the renegotiation offer sent.
  void authenticate() {
    secure();
    receive_control(credential_proof(credentials_->session_password_text));
    auto replies = sent_on(rtc::ChannelKind::control);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(open_reply(replies[0])["t"], "auth.ok");
    ASSERT_TRUE(state_->session.current->video_answer_pending);
    sent();
  }
  // The opened text of a sealed control frame, as the viewer reads it.
  std::string open_text(const std::vector<std::uint8_t>& frame) {
    auto opened = crypto::open_frame(viewer_control_->receive, frame);
    EXPECT_TRUE(opened);
    return opened ? std::string(opened->payload.begin(), opened->payload.end()) : std::string();
  }
  Status answer(std::string sdp) {
    auto envelope = signaling::make_envelope("answer", {{"session_id", "s1"}, {"sdp", std::move(sdp)}});
    envelope.from = std::string(kViewerId);
    Status handled = run(io_, work_.session_signal(*state_, envelope));
    if (state_->session.current && has_ended(*state_->session.current)) teardown_session(*state_);
    return handled;
  }
  static json::Value candidate(int n) {
    return {{"session_id", "s1"},
            {"candidate", "candidate:" + std::to_string(n) + " 1 udp 2122260223 10.0.0.1 5000 typ host"}};
  }
};

TEST_F(FlowTest, RightPasswordAuthenticatesAddsOneTrackPerDisplayAndAnnouncesTheSession) {
  log::CaptureSink logs;
  secure();
  EXPECT_EQ(state_name(state_->session.current->state), "Secured");
  receive_control(credential_proof(credentials_->session_password_text));
  auto replies = sent_on(rtc::ChannelKind::control);
  ASSERT_EQ(replies.size(), 1u);
  const json::Value ok = open_reply(replies[0]);
  EXPECT_EQ(ok["t"], "auth.ok");
  EXPECT_EQ(ok["d"]["permissions"]["control"], true);
  EXPECT_EQ(ok["d"]["permissions"]["record"], false);
  EXPECT_EQ(ok["d"]["trust_token"].get<std::string>().size(), 44u);
  Session& session = *state_->session.current;
  EXPECT_TRUE(session.state.is_authenticated());
  EXPECT_EQ(crypto::TrustTokenStore::open(dir_).tokens.count(std::string(kViewerId)), 1u);
  ASSERT_EQ(link_->tracks().size(), 2u);
  EXPECT_EQ(link_->tracks()[0]->spec().stream_id, "quelto-" + session.displays[0].id);
  EXPECT_TRUE(session.video_answer_pending);
  auto offers = sent();
  ASSERT_FALSE(offers.empty());
  EXPECT_EQ(offers.back().t, "offer");
  EXPECT_NE(audit_text().find("sesión iniciada · visor 123 456 789 «Ana»"), std::string::npos);

  signal("answer", {{"session_id", "s1"}, {"sdp", answer_sdp(true)}});
  replies = sent_on(rtc::ChannelKind::control);
  ASSERT_EQ(replies.size(), 1u);
  const json::Value ready = open_reply(replies[0]);
  EXPECT_EQ(ready["t"], "session.ready");
  EXPECT_EQ(ready["d"]["monitors"].size(), 2u);
  EXPECT_EQ(ready["d"]["host_name"], "987 654 321");
  EXPECT_EQ(ready["d"]["platform"], "windows");
  EXPECT_TRUE(session.video_commands.has_value());

  signal("session_close", {{"session_id", "s1"}});
  EXPECT_FALSE(state_->session.current);
  EXPECT_EQ(link_->close_count() >= 1, true);
  EXPECT_NE(audit_text().find("sesión terminada"), std::string::npos);
  EXPECT_GE(*releases_, 1);
  // Neither the password nor the new trust token reaches the log.
  EXPECT_EQ(logs.text().find(credentials_->session_password_text), std::string::npos);
  EXPECT_EQ(logs.text().find(ok["d"]["trust_token"].get<std::string>()), std::string::npos);
}

TEST_F(FlowTest, SessionReadyDoesNotWaitForTheVideoTasksFirstFrames) {
  // How many frames the link had sent when the video task made its first encoder.
  auto sent_at_first_encoder = std::make_shared<std::optional<std::size_t>>();
  runtime_.video.make_encoder = [this, sent_at_first_encoder, real = h264_encoder_factory()](auto... args) {
    if (!*sent_at_first_encoder) *sent_at_first_encoder = link_->sent().size();
    return real(args...);
  };
  secure();
  receive_control(credential_proof(credentials_->session_password_text));
  auto replies = sent_on(rtc::ChannelKind::control);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(open_reply(replies[0])["t"], "auth.ok");
  signal("answer", {{"session_id", "s1"}, {"sdp", answer_sdp(true)}});
  const std::size_t sent_with_ready = link_->sent().size();
  replies = sent_on(rtc::ChannelKind::control);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(open_reply(replies[0])["t"], "session.ready");
  settle(io_);
  ASSERT_TRUE(sent_at_first_encoder->has_value()) << "the video task runs";
  EXPECT_GE(**sent_at_first_encoder, sent_with_ready);
  signal("session_close", {{"session_id", "s1"}});
}

TEST_F(FlowTest, WrongProofsCountInTheLockoutAtOnceAndTheLastClosesThePeer) {
  secure();
  for (int i = 0; i < 3; ++i) {
    receive_control(credential_proof("no-es-la-clave"));
    auto replies = sent_on(rtc::ChannelKind::control);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(open_reply(replies[0])["d"]["attempts_left"], 2 - i);
    EXPECT_EQ(lockout_.entries[std::string(kViewerId)].fallos, static_cast<std::uint32_t>(i + 1));
  }
  EXPECT_FALSE(state_->session.current);
  EXPECT_EQ(link_->close_count(), 1);
  EXPECT_EQ(crypto::load_lockout_registry(dir_, wall_.now_unix_ms()).entries[std::string(kViewerId)].fallos, 3u);
  EXPECT_EQ(audit_text().find("sesión terminada"), std::string::npos);
}

TEST_F(FlowTest, OnlyTheSessionsViewerMayEndIt) {
  admit();
  signal("peer_gone", json::Value::object(), "555555555");
  signal("session_close", {{"session_id", "other"}});
  ASSERT_TRUE(state_->session.current);
  signal("peer_gone", {{"session_id", "s1"}}, "123 456 789");
  EXPECT_FALSE(state_->session.current);
}

TEST_F(FlowTest, AnHsInitBeforeTheChannelsOpenedIsServedOnceTheyHave) {
  admit_and_answer();
  link_->events().channel_open(rtc::ChannelKind::control);
  viewer_.emplace(crypto::DeviceIdentity::generate(random_), transcript_context(), random_);
  receive_control(viewer_->init_json());
  EXPECT_TRUE(sent_on(rtc::ChannelKind::control).empty());
  link_->events().channel_open(rtc::ChannelKind::input);
  link_->events().channel_open(rtc::ChannelKind::bulk);
  pump();
  EXPECT_EQ(sent_on(rtc::ChannelKind::control).size(), 1u);
}

TEST_F(FlowTest, TimeOutsEndAndRemoveTheSession) {
  admit();
  monotonic_.advance(30s);
  run(io_, work_.housekeeping(*state_));
  EXPECT_FALSE(state_->session.current);
  EXPECT_EQ(link_->close_count(), 1);
}

TEST_F(FlowTest, ATransportFailureEndsTheSessionInTheSamePass) {
  admit();
  link_->ice_state(rtc::IceConnectionState::failed);
  pump();
  EXPECT_FALSE(state_->session.current);
}

TEST_F(FlowTest, LosingTheSignalingConnectionStillWritesTheEndOfAnAuthenticatedSession) {
  secure();
  receive_control(credential_proof(credentials_->session_password_text));
  run(io_, end_session_on_disconnect(*state_, runtime_));
  EXPECT_NE(audit_text().find("sesión terminada"), std::string::npos);
  EXPECT_GE(link_->close_count(), 1);
}

// ---------------------------------------------------------------- the viewer's answers

TEST_F(FlowTest, ARenegotiationAnswerThatLeavesTheBoundCertificateEndsTheSession) {
  constexpr std::string_view kOther =
      "sha-256 99:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF";
  const std::string bound(kViewerFingerprint);
  struct Case {
    std::string name;
    std::string sdp;
    bool ends;
  };
  const Case cases[] = {
      {"the same certificate, hex in lower case", sectioned_answer("0 1 2", bound, "SHA-256 " + [] {
         std::string hex(kViewerFingerprint.substr(8));
         for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return hex;
       }()), false},
      {"another certificate for everything", sectioned_answer("0 1 2", std::string(kOther), std::string(kOther)), true},
      {"another certificate under the video only", sectioned_answer("0 1 2", bound, std::string(kOther)), true},
      {"a video section out of the bundle", sectioned_answer("0 1", bound, bound), true},
      {"no bundle at all", sectioned_answer("", bound, bound), true},
      {"no fingerprint", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    authenticate();
    ASSERT_TRUE(answer(c.sdp));
    if (!c.ends) {
      ASSERT_TRUE(state_->session.current);
      EXPECT_EQ(open_reply(sent_on(rtc::ChannelKind::control).at(0))["t"], "session.ready");
      signal("session_close", {{"session_id", "s1"}});
    } else {
      EXPECT_FALSE(state_->session.current) << "the session ends";
      EXPECT_TRUE(logs.contains("respuesta rechazada"));
      EXPECT_TRUE(sent_on(rtc::ChannelKind::control).empty()) << "no session.ready";
      EXPECT_GE(link_->close_count(), 1);
      EXPECT_EQ(run(io_, link_->remote_description()), answer_sdp(false)) << "the answer never reached the stack";
    }
    seen_ = 0;
  }
}

TEST_F(FlowTest, AFirstAnswerWithTwoCertificatesEndsTheSession) {
  admit();
  constexpr std::string_view kOther =
      "sha-256 99:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF";
  ASSERT_TRUE(answer(sectioned_answer("0 1 2", kViewerFingerprint, kOther)));
  EXPECT_FALSE(state_->session.current);
  EXPECT_EQ(run(io_, link_->remote_description()), std::nullopt);
}

TEST_F(FlowTest, AFirstAnswerMayNameTheCertificateUnderSeveralHashFunctionsAndTheFirstLineIsBound) {
  const std::string viewer(kViewerFingerprint);
  struct Case {
    std::string name;
    std::vector<std::string> session_level;
    std::vector<std::string> in_sections;
    bool taken;
  };
  const Case cases[] = {
      {"one hash function", {}, {viewer}, true},
      {"three hash functions of one certificate", {}, {viewer, kViewer384, kViewer512}, true},
      {"sha-512 of another certificate", {}, {viewer, kViewer384, kOther512}, true},
      {"letters in either case",
       {},
       {lower_hex("SHA-256", viewer), lower_hex("SHA-384", kViewer384), lower_hex("Sha-512", kViewer512)},
       true},
      {"session level and the section", {viewer, kViewer384, kViewer512}, {viewer, kOther512, kViewer384}, true},
      {"another hash function first: that one is bound", {}, {kViewer384, viewer, kViewer512}, true},
      {"the section's sha-256 names another certificate", {viewer, kViewer384}, {kOther256, kViewer512}, false},
      {"a second sha-256 of another certificate", {}, {viewer, kViewer384, kOther256}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    const std::string sdp = listed_answer(c.session_level, c.in_sections, false);
    const std::string bound = fingerprints_of(sdp).front();
    if (c.taken) {
      // The key exchange completes with the viewer binding its first line.
      secure("attended", sdp);
      ASSERT_TRUE(session());
      EXPECT_EQ(state_name(session()->state), "Secured");
      // What the stack checks the DTLS peer against, and reads back: the bound line alone,
      // wherever the answer wrote a line of its hash function.
      const auto seen = run(io_, link_->remote_description());
      ASSERT_TRUE(seen);
      std::size_t expected = 0;
      for (const auto& line : fingerprints_of(sdp)) expected += line.starts_with(bound.substr(0, bound.find(' ') + 1)) ? 1 : 0;
      EXPECT_EQ(fingerprints_of(*seen), std::vector<std::string>(expected, bound));
      EXPECT_EQ(seen->find(kOther512.substr(8)), std::string::npos);
      signal("session_close", {{"session_id", "s1"}});
    } else {
      admit();
      ASSERT_TRUE(answer(sdp));
      EXPECT_FALSE(state_->session.current);
      EXPECT_TRUE(logs.contains("respuesta rechazada"));
      EXPECT_EQ(run(io_, link_->remote_description()), std::nullopt);
    }
    seen_ = 0;
  }
}

TEST_F(FlowTest, ARenegotiationAnswerKeepsTheBoundLineWhateverElseItLists) {
  const std::string viewer(kViewerFingerprint);
  struct Case {
    std::string name;
    std::vector<std::string> session_level;
    std::vector<std::string> in_sections;
    bool ends;
  };
  const Case cases[] = {
      {"three hash functions of one certificate", {}, {viewer, kViewer384, kViewer512}, false},
      {"sha-512 of another certificate", {}, {viewer, kViewer384, kOther512}, false},
      {"the bound hash function after another", {}, {kViewer384, viewer, kViewer512}, false},
      {"letters in either case", {}, {lower_hex("SHA-256", viewer), lower_hex("SHA-512", kViewer512)}, false},
      {"session level and every section", {viewer, kViewer512}, {kViewer384, viewer}, false},
      {"no line of the bound hash function", {}, {kViewer384, kViewer512}, true},
      {"the bound hash function naming another certificate", {}, {kViewer384, kOther256}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    authenticate();
    ASSERT_TRUE(answer(listed_answer(c.session_level, c.in_sections, true)));
    if (!c.ends) {
      ASSERT_TRUE(state_->session.current);
      EXPECT_EQ(open_reply(sent_on(rtc::ChannelKind::control).at(0))["t"], "session.ready");
      const auto seen = run(io_, link_->remote_description());
      ASSERT_TRUE(seen);
      for (const auto& line : fingerprints_of(*seen)) EXPECT_EQ(line, viewer);
      EXPECT_FALSE(fingerprints_of(*seen).empty());
      signal("session_close", {{"session_id", "s1"}});
    } else {
      EXPECT_FALSE(state_->session.current);
      EXPECT_TRUE(logs.contains("respuesta rechazada"));
      EXPECT_EQ(run(io_, link_->remote_description()), answer_sdp(false)) << "the answer never reached the stack";
    }
    seen_ = 0;
  }
}

// ---------------------------------------------------------------- the viewer's candidates

TEST_F(FlowTest, CandidatesAreTakenOnlyWhileTheTransportIsSetUpAndAtMostFifty) {
  log::CaptureSink logs;
  admit();
  for (int i = 0; i < 60; ++i) signal("ice_candidate", candidate(i));
  signal("answer", {{"session_id", "s1"}, {"sdp", answer_sdp(false)}});
  const auto added = link_->added_candidates();
  ASSERT_EQ(added.size(), 50u);
  EXPECT_EQ(added.back().candidate, candidate(49)["candidate"].get<std::string>());
  std::size_t warnings = 0;
  for (const auto& record : logs.records()) warnings += record.message.starts_with("demasiados candidatos ICE") ? 1 : 0;
  EXPECT_EQ(warnings, 1u);

  // Once the channels are open ICE has its pair: later candidates never reach the stack.
  signal("session_close", {{"session_id", "s1"}});
  admit_and_answer();
  signal("ice_candidate", candidate(1));
  link_->open_channels();
  pump();
  signal("ice_candidate", candidate(2));
  ASSERT_EQ(link_->added_candidates().size(), 1u);
}

TEST_F(FlowTest, CandidatesInsideAnAnswerCountAgainstTheSameFifty) {
  const auto warnings = [](const log::CaptureSink& logs) {
    std::size_t n = 0;
    for (const auto& record : logs.records()) n += record.message.starts_with("demasiados candidatos ICE") ? 1 : 0;
    return n;
  };
  const auto taken = [this] {
    return rtc::sdp::distinct_candidate_lines(run(io_, link_->remote_description()).value_or(""));
  };
  {
    SCOPED_TRACE("30 trickled, then an answer with 40");
    log::CaptureSink logs;
    admit();
    for (int i = 0; i < 30; ++i) signal("ice_candidate", candidate(i));
    ASSERT_TRUE(answer(with_candidates(answer_sdp(false), 40, 100)));
    ASSERT_TRUE(state_->session.current) << "the answer is still applied";
    const std::string seen = run(io_, link_->remote_description()).value_or("");
    EXPECT_EQ(taken(), 20u);
    EXPECT_NE(seen.find("a=candidate:119 "), std::string::npos);
    EXPECT_EQ(seen.find("a=candidate:120 "), std::string::npos) << "the first ones are kept";
    EXPECT_EQ(seen, with_candidates(answer_sdp(false), 20, 100)) << "every other line as written";
    signal("ice_candidate", candidate(99));
    EXPECT_EQ(link_->added_candidates().size(), 30u);
    EXPECT_EQ(warnings(logs), 1u);
    signal("session_close", {{"session_id", "s1"}});
  }
  {
    SCOPED_TRACE("an answer with 1150, then one trickled");
    log::CaptureSink logs;
    admit();
    ASSERT_TRUE(answer(with_candidates(answer_sdp(false), 1150)));
    EXPECT_EQ(taken(), 50u);
    signal("ice_candidate", candidate(2000));
    EXPECT_TRUE(link_->added_candidates().empty());
    EXPECT_EQ(warnings(logs), 1u);
    signal("session_close", {{"session_id", "s1"}});
  }
  {
    SCOPED_TRACE("fifty in the first answer, more in the renegotiation answer");
    log::CaptureSink logs;
    secure("attended", with_candidates(answer_sdp(false), 50));
    EXPECT_EQ(taken(), 50u);
    EXPECT_EQ(warnings(logs), 0u);
    receive_control(credential_proof(credentials_->session_password_text));
    ASSERT_EQ(open_reply(sent_on(rtc::ChannelKind::control).at(0))["t"], "auth.ok");
    ASSERT_TRUE(answer(with_candidates(answer_sdp(true), 3, 50)));
    EXPECT_EQ(taken(), 0u);
    EXPECT_EQ(run(io_, link_->remote_description()), answer_sdp(true));
    EXPECT_EQ(open_reply(sent_on(rtc::ChannelKind::control).at(0))["t"], "session.ready");
    EXPECT_EQ(warnings(logs), 0u) << "a renegotiation answer's candidates are not counted";
    signal("session_close", {{"session_id", "s1"}});
  }
}

// aiortc writes its candidates in every section of every answer: a candidate counts once
// however many sections repeat it, and only while the transport is being set up.
TEST_F(FlowTest, CandidatesRepeatedInEverySectionCountOnceAndOnlyInTheFirstAnswer) {
  const auto warned = [](const log::CaptureSink& logs) {
    return logs.contains("demasiados candidatos ICE del visor: se descartan los siguientes");
  };
  {
    SCOPED_TRACE("13 host candidates in each section of both answers");
    log::CaptureSink logs;
    secure("attended", answer_with_candidates_in_every_section(3, 13));
    EXPECT_EQ(run(io_, link_->remote_description()), answer_with_candidates_in_every_section(3, 13))
        << "the first answer keeps every line";
    receive_control(credential_proof(credentials_->session_password_text));
    ASSERT_EQ(open_reply(sent_on(rtc::ChannelKind::control).at(0))["t"], "auth.ok");
    ASSERT_TRUE(answer(answer_with_candidates_in_every_section(5, 13)));
    EXPECT_EQ(run(io_, link_->remote_description()), answer_with_candidates_in_every_section(5, 0))
        << "the renegotiation answer reaches the stack without candidate lines, every other line as written";
    EXPECT_EQ(open_reply(sent_on(rtc::ChannelKind::control).at(0))["t"], "session.ready");
    EXPECT_FALSE(warned(logs));
    signal("session_close", {{"session_id", "s1"}});
  }
  {
    SCOPED_TRACE("60 distinct candidates, each in two sections");
    log::CaptureSink logs;
    admit();
    ASSERT_TRUE(answer(answer_with_candidates_in_every_section(2, 60)));
    EXPECT_EQ(run(io_, link_->remote_description()), answer_with_candidates_in_every_section(2, 50))
        << "the first 50 distinct ones, in both sections";
    signal("ice_candidate", candidate(2000));
    EXPECT_TRUE(link_->added_candidates().empty());
    EXPECT_TRUE(warned(logs));
    signal("session_close", {{"session_id", "s1"}});
  }
}

// ---------------------------------------------------------------- video start

TEST_F(FlowTest, ARenegotiationWhoseFingerprintChangedEndsTheSessionWithoutAnOffer) {
  secure();
  link_->set_fingerprint("sha-256 00:00");
  receive_control(credential_proof(credentials_->session_password_text));
  EXPECT_FALSE(state_->session.current);
  for (const auto& envelope : sent()) EXPECT_NE(envelope.t, "offer");
  EXPECT_EQ(link_->offers_created(), 2) << "the offer was made, and not sent";
}

TEST_F(FlowTest, ADisplayWhoseTrackFailsIsSkipped) {
  log::CaptureSink logs;
  secure();
  link_->fail_track("sintetico_0", "sin codificador");
  receive_control(credential_proof(credentials_->session_password_text));
  ASSERT_EQ(link_->tracks().size(), 1u);
  EXPECT_EQ(link_->tracks()[0]->spec().display_id, "sintetico_1");
  EXPECT_TRUE(logs.contains("no se pudo adjuntar el track"));
  auto offers = sent();
  ASSERT_FALSE(offers.empty());
  EXPECT_EQ(offers.back().t, "offer");
  signal("session_close", {{"session_id", "s1"}});
  seen_ = 0;

  // With every track failing, the session is announced without monitors and no offer.
  secure();
  link_->fail_track("sintetico_0", "sin codificador");
  link_->fail_track("sintetico_1", "sin codificador");
  receive_control(credential_proof(credentials_->session_password_text));
  auto replies = sent_on(rtc::ChannelKind::control);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(open_reply(replies[0])["t"], "auth.ok");
  const json::Value ready = open_reply(replies[1]);
  EXPECT_EQ(ready["t"], "session.ready");
  EXPECT_TRUE(ready["d"]["monitors"].empty());
  EXPECT_EQ(ready["d"]["active_monitor"], "");
  for (const auto& envelope : sent()) EXPECT_NE(envelope.t, "offer");
  EXPECT_FALSE(state_->session.current->video_answer_pending);
}

TEST_F(FlowTest, TheVideoStartsWithTheH264PacketizationMode1CodecWhereverItStands) {
  const std::string fmtp =
      "a=fmtp:100 profile-level-id=42e01f;packetization-mode=0\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  using Codecs = std::vector<rtc::NegotiatedCodec>;
  const rtc::NegotiatedCodec vp8{97, "video/VP8", 90000};
  const rtc::NegotiatedCodec mode0{100, "video/H264", 90000};
  const rtc::NegotiatedCodec mode1{102, "video/h264", 90000};
  struct Case {
    std::string name;
    Result<Codecs> second;  // what the second display's sender negotiated; the first: VP8, mode 1
    std::string error;      // empty: the video starts
  };
  const Case cases[] = {
      {"behind another codec and mode 0", Codecs{vp8, mode0, mode1}, ""},
      {"an empty list", Codecs{}, "el visor no aceptó ningún códec de video"},
      {"H.264 in mode 0 only", Codecs{vp8, mode0}, "el visor no aceptó H.264 con packetization-mode=1"},
      {"parameters unreadable", fail("el sender ya no existe"), "leyendo los parámetros del sender: el sender ya no existe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authenticate();
    ASSERT_EQ(link_->tracks().size(), 2u);
    link_->tracks()[0]->set_codecs(Codecs{vp8, mode1});
    link_->tracks()[1]->set_codecs(c.second);
    const Status started = answer(answer_sdp(false) + fmtp);
    Session& session = *state_->session.current;
    EXPECT_EQ(session.video_tracks[0].payload_type, 102) << "stored before the second track was read";
    if (c.error.empty()) {
      ASSERT_TRUE(started) << started.error().to_string();
      EXPECT_EQ(session.video_tracks[1].payload_type, 102);
      EXPECT_TRUE(session.video_commands);
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().to_string(), c.error);
      EXPECT_FALSE(session.video_commands) << "no video task";
      EXPECT_TRUE(sent_on(rtc::ChannelKind::control).empty()) << "no session.ready";
      // A later answer does not try again.
      link_->tracks()[1]->set_codecs(Codecs{mode1});
      EXPECT_TRUE(answer(answer_sdp(false) + fmtp));
      EXPECT_FALSE(state_->session.current->video_commands);
    }
    signal("session_close", {{"session_id", "s1"}});
    seen_ = 0;
  }
}

TEST_F(FlowTest, AStoppedVideoIsToldToTheViewerAndTheSessionGoesOn) {
  authenticate();
  SessionContext ctx = context();
  run(io_, deliver_notice(ctx, state_->session.current.get(), SessionNotice{SessionNotice::VideoEnded{"la captura falló"}}));
  auto replies = sent_on(rtc::ChannelKind::control);
  ASSERT_EQ(replies.size(), 1u);
  const std::string text = open_text(replies[0]);
  EXPECT_NE(text.find(R"("d":{"code":"VIDEO_STOPPED","fatal":false,"message":"la captura falló"})"), std::string::npos)
      << text;
  EXPECT_EQ((*json::parse_value(text))["t"], "session.error");
  EXPECT_TRUE(state_->session.current);
}

// ---------------------------------------------------------------- before authentication

TEST_F(FlowTest, InputAndBulkFramesBeforeAuthenticationAreDroppedAndTheirWarningsSummedUp) {
  log::CaptureSink logs;
  secure();
  const std::vector<std::uint8_t> frame(40, 7);
  for (int i = 0; i < 2500; ++i) link_->receive(rtc::ChannelKind::input, frame);
  link_->receive(rtc::ChannelKind::bulk, frame);
  for (int i = 0; i < 200; ++i) pump();
  EXPECT_TRUE(state_->session.current) << "dropping ends nothing";
  EXPECT_EQ(*releases_, 0);
  signal("session_close", {{"session_id", "s1"}});
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    if (record.message != "mensaje descartado: la sesión todavía no está autenticada") continue;
    std::string line = record.fields.at(0).value;
    for (std::size_t f = 1; f < record.fields.size(); ++f) line += " " + record.fields[f].name + "=" + record.fields[f].value;
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"quelto/input", "quelto/input repeticiones=1000", "quelto/input repeticiones=1000",
                                             "quelto/bulk", "quelto/input repeticiones=499"}));
}

// A viewer's own sealed frames always open, and one that does not leaves the channel's
// sequence where it was: before authentication the first is written whole and the rest
// counted, and the fifth ends the session.
TEST_F(FlowTest, ControlFramesThatDoNotOpenBeforeAuthenticationAreSummedUpAndTheFifthEndsTheSession) {
  auto unopened = [](std::uint8_t version, std::uint64_t sequence, std::size_t size) {
    std::vector<std::uint8_t> frame(size, 0);
    frame[0] = version;
    for (int i = 0; i < 8; ++i) frame[5 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    return frame;
  };
  // A wrong tag, another version, a sequence ahead, too short: one kind whatever the cause.
  const std::vector<std::vector<std::uint8_t>> frames = {unopened(1, 0, 40), unopened(2, 0, 40), unopened(1, 9, 40),
                                                         unopened(1, 0, 20), unopened(1, 0, 64)};
  const std::string first = "canal=quelto/control error=no se pudo abrir el frame: fallo al descifrar";
  for (const std::size_t sent_frames : {std::size_t{4}, std::size_t{5}}) {
    SCOPED_TRACE(sent_frames);
    log::CaptureSink logs;
    seen_ = 0;
    const std::size_t audit_before = audit_text().size();
    secure();
    for (std::size_t i = 0; i < sent_frames; ++i) receive_control(frames[i]);
    EXPECT_TRUE(sent_on(rtc::ChannelKind::control).empty()) << "no auth.failed: no proof was read";
    if (sent_frames == 4) {
      ASSERT_TRUE(session());
      receive_control(credential_proof(credentials_->session_password_text));
      auto replies = sent_on(rtc::ChannelKind::control);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(open_reply(replies[0])["t"], "auth.ok") << "the sequence did not move";
      signal("session_close", {{"session_id", "s1"}});
      EXPECT_FALSE(logs.contains("demasiados frames de control que no abren antes de la autenticación"));
      EXPECT_EQ(testing::logged_lines(logs, "error en el transporte"),
                (std::vector<std::string>{first, "canal=quelto/control repeticiones=3"}));
    } else {
      EXPECT_FALSE(session()) << "ended and removed in the same pass";
      EXPECT_EQ(link_->close_count(), 1);
      EXPECT_EQ(testing::logged_lines(logs, "demasiados frames de control que no abren antes de la autenticación"),
                (std::vector<std::string>{"session=s1 frames=5"}));
      EXPECT_EQ(testing::logged_lines(logs, "error en el transporte"),
                (std::vector<std::string>{first, "canal=quelto/control repeticiones=4"}));
      EXPECT_EQ(lockout_.entries.count(std::string(kViewerId)), 0u) << "no credential was tried";
      EXPECT_EQ(audit_text().find("sesión terminada", audit_before), std::string::npos);
    }
  }
}

// Anyone registered at the server can send the agent messages as fast as the server relays
// them: 10,000 of one kind cost the first line and a count every thousand.
TEST_F(FlowTest, RepeatedSignalingWarningsOfOneKindAreWrittenOnceThenCounted) {
  constexpr int kFlood = 10'000;
  auto deliver = [&](std::string type, json::Value payload, std::string from) {
    auto envelope = signaling::make_envelope(std::move(type), std::move(payload));
    envelope.from = std::move(from);
    signaling::SignalingEvent event{signaling::SignalingEvent::Message{std::move(envelope)}};
    EXPECT_TRUE(run(io_, handle_signaling_event(*state_, work_, std::move(event))));
  };
  // The first line, then nine counts of a thousand.
  auto summed = [](std::string first, const std::string& kind) {
    std::vector<std::string> lines{std::move(first)};
    lines.insert(lines.end(), 9, kind + " repeticiones=1000");
    return lines;
  };

  // Requests that do not read: one kind, whatever each one lacks.
  log::CaptureSink logs;
  auto unreadable = connect_request_payload("s1", "attended");
  unreadable.erase("viewer_public_key");
  for (int i = 0; i < kFlood; ++i) {
    auto payload = unreadable;
    if (i % 2 == 1) payload["capabilities"] = i;
    deliver("connect_request", std::move(payload), "555555555");
  }
  EXPECT_TRUE(sent().empty()) << "no reply";
  state_->warnings.end_period();
  auto expected = summed("error=missing field `viewer_public_key`", "tipo=connect_request");
  expected.push_back("tipo=connect_request repeticiones=999");
  EXPECT_EQ(testing::logged_lines(logs, "error procesando un mensaje"), expected);

  // session_close from a third party while a session runs: one kind per type, whoever sends it.
  admit();
  for (int i = 0; i < kFlood; ++i) deliver("session_close", {{"session_id", "s1"}}, i < 5 ? "555555555" : "666666666");
  deliver("peer_gone", {{"session_id", "s1"}}, "555555555");
  ASSERT_TRUE(session()) << "only the session's viewer ends it";
  signal("session_close", {{"session_id", "s1"}});
  ASSERT_FALSE(session());
  expected = summed("tipo=session_close remitente=555555555", "tipo=session_close");
  expected.push_back("tipo=peer_gone remitente=555555555");
  expected.push_back("tipo=session_close repeticiones=999");
  EXPECT_EQ(testing::logged_lines(logs, "mensaje de sesión de otro remitente: se ignora"), expected);
}

TEST_F(FlowTest, TheBindingFailsWithoutWhatItBinds) {
  struct Case {
    std::string name;
    std::optional<std::string> viewer;  // the request's `from`
    std::optional<std::string> sdp;     // the first answer, none when absent
    std::string own_fingerprint;
    std::string error;
  };
  const std::string good = "sha-256 4F:2A";
  const Case cases[] = {
      {"no answer yet", "123456789", std::nullopt, good, "todavía no hay descripción remota"},
      // Admission refuses any other `from` that is no device ID.
      {"a request without a sender", std::nullopt, answer_sdp(false), good,
       "el device ID del visor no tiene el formato del protocolo"},
      {"a malformed viewer fingerprint", "123456789", "v=0\r\na=fingerprint:sha-256-AA:BB\r\n", good,
       "no se pudo leer el fingerprint DTLS del SDP del visor"},
      {"a malformed own fingerprint", "123456789", answer_sdp(false), "malformado",
       "no se pudo leer el fingerprint DTLS del SDP propio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    factory_->set_fingerprint(c.own_fingerprint);
    auto envelope = request_envelope(connect_request_payload("s1", "attended"), c.viewer);
    ASSERT_TRUE(run(io_, handle_connect_request(*state_, runtime_, envelope)));
    link_ = factory_->last_link();
    if (c.sdp) signal("answer", {{"session_id", "s1"}, {"sdp", *c.sdp}}, c.viewer.value_or(""));
    link_->open_channels();
    pump();
    ASSERT_TRUE(state_->session.current);
    EXPECT_FALSE(state_->session.current->handshake) << "no stage";
    EXPECT_EQ(state_name(state_->session.current->state), "ChannelsOpen");
    const std::string text = logs.text();
    EXPECT_NE(text.find("error en el transporte"), std::string::npos);
    EXPECT_NE(text.find("armando el binding de la sesión: " + c.error), std::string::npos) << text;
    signal("session_close", {{"session_id", "s1"}}, c.viewer.value_or(""));
    ASSERT_FALSE(state_->session.current);
  }
}

}  // namespace
}  // namespace quelto::agent::session
