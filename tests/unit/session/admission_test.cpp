#include "agent/session/admission.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "session_fixture.hpp"

namespace quelto::agent::session {
namespace {

using namespace std::chrono_literals;
using testing::connect_request_payload;
using testing::run;

class AdmissionTest : public testing::SessionTest {
 protected:
  Status admit(json::Value payload, std::optional<std::string> from = "123456789") {
    auto envelope = request_envelope(std::move(payload), std::move(from));
    last_request_id_ = envelope.id;
    return run(io_, handle_connect_request(*state_, runtime_, envelope));
  }
  // The one reply sent, checked to answer the request.
  signaling::Envelope only_reply(std::string_view to = "123456789") {
    auto replies = sent();
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty()) return {};
    EXPECT_EQ(replies[0].t, "connect_response");
    EXPECT_EQ(replies[0].re, last_request_id_);
    EXPECT_EQ(replies[0].to, std::string(to));
    return replies[0];
  }
  std::string last_request_id_;
};

TEST_F(AdmissionTest, AcceptsWithKeyAndCapabilitiesThenSendsTheOfferAndInstallsTheSession) {
  ASSERT_TRUE(admit(connect_request_payload("s1", "attended", {"stats.v1", "core.v1", "nope.v9"})));
  auto replies = sent();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].t, "connect_response");
  EXPECT_EQ(replies[0].d, (json::Value{{"accepted", true},
                                      {"capabilities", {"core.v1", "stats.v1"}},
                                      {"host_public_key", base64::encode(identity_->identity.public_key())},
                                      {"session_id", "s1"}}));
  EXPECT_EQ(replies[1].t, "offer");
  EXPECT_EQ(replies[1].to, "123456789");
  EXPECT_EQ(replies[1].d["session_id"], "s1");

  ASSERT_TRUE(state_->session.current);
  const Session& session = *state_->session.current;
  EXPECT_EQ(session.first_local_sdp, replies[1].d["sdp"].get<std::string>());
  EXPECT_EQ(state_name(session.state), "Started");
  EXPECT_EQ(session.attempts_left, 3u);
  EXPECT_EQ(session.host_device_id, "987654321");
  EXPECT_TRUE(state_->session.rtc_events && state_->session.notices && state_->session.terminal_output &&
              state_->session.tunnel_data);
}

TEST_F(AdmissionTest, RefusalsCarryTheProtocolCodesInTheirOrder) {
  // Locked out beats busy; busy beats a bad mode.
  for (int i = 0; i < 3; ++i) crypto::record_failed_attempt(lockout_, "555555555", wall_.now_unix_ms() - 1000);
  ASSERT_TRUE(admit(connect_request_payload("s0", "attended"), "555555555"));
  auto locked = only_reply("555555555");
  EXPECT_EQ(locked.d, (json::Value{{"accepted", false}, {"reason", "LOCKED_OUT"}, {"retry_after_ms", 300000},
                                   {"session_id", "s0"}}));

  ASSERT_TRUE(admit(connect_request_payload("s1", "Attended")));
  EXPECT_EQ(only_reply().d["reason"], "BAD_REQUEST");
  ASSERT_TRUE(admit(connect_request_payload("s1", "unattended")));
  EXPECT_EQ(only_reply().d["reason"], "FORBIDDEN");
  ASSERT_TRUE(admit(connect_request_payload("s1", "one_time")));
  EXPECT_EQ(only_reply().d["reason"], "FORBIDDEN");

  ASSERT_TRUE(admit(connect_request_payload("s1", "attended")));
  sent();
  ASSERT_TRUE(admit(connect_request_payload("s2", "attended ")));
  EXPECT_EQ(only_reply().d["reason"], "PEER_BUSY");
  ASSERT_TRUE(admit(connect_request_payload("s3", "attended"), "555555555"));
  EXPECT_EQ(only_reply("555555555").d["reason"], "LOCKED_OUT");
}

TEST_F(AdmissionTest, ALockedOutViewerIsRefusedEveryTimeAndWarnedOfOncePerViewer) {
  log::CaptureSink logs;
  for (const char* viewer : {"555555555", "666666666"}) {
    for (int i = 0; i < 3; ++i) crypto::record_failed_attempt(lockout_, viewer, wall_.now_unix_ms() - 1000);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(admit(connect_request_payload("s" + std::to_string(i), "attended"), "555555555"));
    EXPECT_EQ(only_reply("555555555").d["reason"], "LOCKED_OUT");
  }
  ASSERT_TRUE(admit(connect_request_payload("s9", "attended"), "666666666"));
  EXPECT_EQ(only_reply("666666666").d["reason"], "LOCKED_OUT");
  state_->warnings.end_period();
  EXPECT_EQ(testing::logged_lines(logs, "bloqueado por intentos fallidos"),
            (std::vector<std::string>{"visor=555555555", "visor=666666666", "visor=555555555 repeticiones=4"}));
}

// However the sender spells the viewer's device ID (the reader skips blanks, tabs, hyphens
// and full stops, any number of them), it is one viewer: one count, one lock, one kind of
// warning. Replies still go to the text as received, which is what the server routes by.
TEST_F(AdmissionTest, ALockedViewerIsRefusedUnderEverySpellingOfItsId) {
  log::CaptureSink logs;
  for (int i = 0; i < 3; ++i) crypto::record_failed_attempt(lockout_, "123456789", wall_.now_unix_ms() - 1000);
  const std::string spellings[] = {"123456789",   " 123456789", "123-456-789", "123.456.789",
                                   "\t123 456 789", "1-2-3-4-5-6-7-8-9.", std::string(100'000, ' ') + "123456789"};
  for (const auto& from : spellings) {
    SCOPED_TRACE(from.substr(0, 20));
    ASSERT_TRUE(admit(connect_request_payload("s1", "attended"), from));
    EXPECT_EQ(only_reply(from).d["reason"], "LOCKED_OUT");
    EXPECT_FALSE(state_->session.current);
  }
  state_->warnings.end_period();
  EXPECT_EQ(testing::logged_lines(logs, "bloqueado por intentos fallidos"),
            (std::vector<std::string>{"visor=123456789", "visor=123456789 repeticiones=6"}));
  EXPECT_EQ(lockout_.entries.size(), 1u);
}

TEST_F(AdmissionTest, ASpellingOfAViewersIdStartsWithThatViewersAttemptsLeft) {
  for (int i = 0; i < 2; ++i) crypto::record_failed_attempt(lockout_, "123456789", wall_.now_unix_ms() - 1000);
  ASSERT_TRUE(admit(connect_request_payload("s1", "attended"), "\t123 456-789"));
  auto replies = sent();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].d["accepted"], true);
  EXPECT_EQ(replies[0].to, "\t123 456-789");
  EXPECT_EQ(replies[1].to, "\t123 456-789");  // the offer too
  ASSERT_TRUE(state_->session.current);
  EXPECT_EQ(state_->session.current->attempts_left, 1u);
}

// A sender text that names no device ID would have a lockout count of its own; such a
// request is refused before the lockout is looked at, and a flood of them costs a couple
// of log lines, not one each.
TEST_F(AdmissionTest, ASenderThatIsNoDeviceIdIsRefusedBadRequestBeforeAnythingElse) {
  log::CaptureSink logs;
  const std::string long_text(100'000, 'x');
  const std::string senders[] = {"", "12345678", "1234567890", "123456789x", "123_456_789",
                                 "\xef\xbc\x91" "23456789", "123456789\n", long_text};
  // Were it a viewer of its own, this one would be locked out.
  for (int i = 0; i < 3; ++i) crypto::record_failed_attempt(lockout_, "12345678", wall_.now_unix_ms() - 1000);
  const auto before = lockout_.entries;
  for (const auto& from : senders) {
    SCOPED_TRACE(from.substr(0, 20));
    ASSERT_TRUE(admit(connect_request_payload("s1", "attended"), from));
    EXPECT_EQ(only_reply(from).d, (json::Value{{"accepted", false}, {"reason", "BAD_REQUEST"}, {"session_id", "s1"}}));
    EXPECT_FALSE(state_->session.current);
  }
  constexpr int kFlood = 300;
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(admit(connect_request_payload("s" + std::to_string(i), "attended"), long_text));
    EXPECT_EQ(only_reply(long_text).d["reason"], "BAD_REQUEST");
  }
  state_->warnings.end_period();
  EXPECT_EQ(lockout_.entries, before);
  EXPECT_FALSE(logs.contains("pedido de conexión"));
  EXPECT_FALSE(logs.contains("bloqueado por intentos fallidos"));
  std::size_t lines = 0;
  for (const auto& record : logs.records()) lines += record.level >= log::Level::info;
  const auto refused = testing::logged_lines(logs, "pedido de conexión de un remitente que no es un device ID");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0], "remitente=");  // the first one's sender: the empty text
  EXPECT_EQ(refused[1], "repeticiones=" + std::to_string(std::size(senders) + kFlood - 1));
  EXPECT_EQ(lines, 2u);
}

TEST_F(AdmissionTest, LockoutRunsOutAtExactlyFiveMinutes) {
  for (int i = 0; i < 3; ++i) crypto::record_failed_attempt(lockout_, "123456789", wall_.now_unix_ms() - 300'000);
  ASSERT_TRUE(admit(connect_request_payload("s1", "attended")));
  ASSERT_TRUE(state_->session.current);
  EXPECT_EQ(state_->session.current->attempts_left, 0u);
}

TEST_F(AdmissionTest, WithoutItsOwnDeviceIdTheAgentRefusesInternal) {
  identity_->device_id.reset();
  ASSERT_TRUE(admit(connect_request_payload("s1", "attended")));
  EXPECT_EQ(only_reply().d["reason"], "INTERNAL");
}

TEST_F(AdmissionTest, ARequestWithoutSenderIsAnsweredToAnEmptyAddress) {
  ASSERT_TRUE(admit(connect_request_payload("s1", "attended", {}), std::nullopt));
  auto replies = sent();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].to, "");
  EXPECT_FALSE(replies[0].d.contains("capabilities"));
  EXPECT_EQ(state_->session.current->viewer_device_id, "");
}

TEST_F(AdmissionTest, UnreadableRequestsGetNoReply) {
  auto without_key = connect_request_payload("s1", "attended");
  without_key.erase("viewer_public_key");
  auto numbers = connect_request_payload("s1", "attended");
  numbers["capabilities"] = {1, 2};
  auto null_list = connect_request_payload("s1", "attended");
  null_list["capabilities"] = nullptr;
  auto text_list = connect_request_payload("s1", "attended");
  text_list["capabilities"] = "core.v1";
  // The fields of a request in declaration order, as a JSON array instead of an object.
  const json::Value as_array = json::Value::array({"s1", "AAAA", "Ana", "attended", nullptr, {"core.v1"}});
  const struct {
    const char* name;
    json::Value payload;
    const char* error;
  } cases[] = {
      {"required key missing", without_key, "missing field `viewer_public_key`"},
      {"capabilities of numbers", numbers, "invalid type: integer `1`, expected a string (field `capabilities`)"},
      {"capabilities null", null_list, "invalid type: null, expected a sequence (field `capabilities`)"},
      {"capabilities a text", text_list,
       "invalid type: string \"core.v1\", expected a sequence (field `capabilities`)"},
      {"payload an array", as_array, "invalid type: sequence, expected struct ConnectRequest"},
      {"payload a text", json::Value("s1"), "invalid type: string \"s1\", expected struct ConnectRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admitted = admit(c.payload);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().to_string(), c.error);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(state_->session.current);
  }
}

TEST_F(AdmissionTest, TransportFailuresLeaveNoSession) {
  factory_->fail_next(Error("creando el canal de input: sin SCTP"));
  auto failed = admit(connect_request_payload("s1", "attended"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "iniciando la sesión: creando la conexión WebRTC: creando el canal de input: sin SCTP");
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(state_->session.current);

}

TEST_F(AdmissionTest, ASessionDroppedOnTheWayClosesItsPeerConnection) {
  outgoing_.reset();  // the signaling connection is gone
  auto failed = admit(connect_request_payload("s1", "attended"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "la conexión de signaling se cerró");
  EXPECT_FALSE(state_->session.current);
  testing::settle(io_);
  ASSERT_TRUE(factory_->last_link());
  EXPECT_EQ(factory_->last_link()->close_count(), 1);
}

}  // namespace
}  // namespace quelto::agent::session
