// The control-channel staging before authentication, against the in-memory transport:
// what a message too long for that stage does, which proofs can open a one-time session,
// and that a failed proof counts even when its answer cannot be sent.

#include <gtest/gtest.h>

#include "agent/audit.hpp"
#include "common/log.hpp"
#include "crypto/challenge.hpp"
#include "crypto/frame.hpp"
#include "crypto/trust.hpp"
#include "session_fixture.hpp"
#include "support/file_text.hpp"
#include "support/viewer_crypto.hpp"

namespace quelto::agent::session::staging_tests {
namespace {

using testing::kViewerId;

class StagingTest : public testing::ViewerSessionTest {};

constexpr std::string_view kTooLong = "mensaje de control demasiado grande antes de la autenticación";

TEST_F(StagingTest, AControlMessageTooLongForItsStageEndsTheSessionUnread) {
  const std::vector<std::uint8_t> longest(crypto::kMaxUnauthenticatedMessage, 'x');
  const std::vector<std::uint8_t> too_long(crypto::kMaxUnauthenticatedMessage + 1, 'x');
  enum class Stage { channels_opening, awaiting_hs_init, challenge_sent };
  for (const Stage stage : {Stage::channels_opening, Stage::awaiting_hs_init, Stage::challenge_sent}) {
    SCOPED_TRACE(static_cast<int>(stage));
    log::CaptureSink logs;
    if (stage == Stage::challenge_sent) {
      secure();
    } else {
      admit_and_answer();
      link_->events().channel_open(rtc::ChannelKind::control);
      if (stage == Stage::awaiting_hs_init) link_->open_channels();
      pump();
    }
    receive_control(too_long);
    EXPECT_TRUE(logs.contains(kTooLong));
    EXPECT_FALSE(logs.contains("handshake rechazado")) << "read as a key-exchange message";
    EXPECT_FALSE(session()) << "the session goes at once";
    EXPECT_EQ(link_->close_count(), 1);
    EXPECT_TRUE(sent_on(rtc::ChannelKind::control).empty());
    seen_ = 0;
  }

  // The longest allowed one is read: here as an hs_init, which it is not.
  log::CaptureSink logs;
  admit_and_answer();
  link_->open_channels();
  pump();
  receive_control(longest);
  EXPECT_FALSE(logs.contains(kTooLong));
  EXPECT_TRUE(logs.contains("handshake rechazado"));
}

TEST_F(StagingTest, AfterAuthenticationTheLengthIsTheControlHandlersBusiness) {
  log::CaptureSink logs;
  secure();
  receive_control(credential_proof(credentials_->session_password_text));
  ASSERT_EQ(open_reply(sent_on(rtc::ChannelKind::control).at(0))["t"], "auth.ok");
  const std::string padded = R"({"t":"x.desconocido","v":1,"id":"m_0000000000","ts":0,"d":{"relleno":")" +
                             std::string(crypto::kMaxUnauthenticatedMessage, 'x') + "\"}}";
  receive_control(crypto::testing::seal_json(viewer_control_->send, padded));
  EXPECT_FALSE(logs.contains(kTooLong));
  EXPECT_TRUE(session());
}

TEST_F(StagingTest, AOneTimeSessionOpensWithItsCodeOnlyNeverWithATrustToken) {
  // The viewer holds a trust token from an earlier session; a code waits for it.
  auto token = crypto::make_trust_token(random_);
  ASSERT_TRUE(token);
  crypto::TrustTokenStore store = crypto::TrustTokenStore::open(dir_);
  crypto::store_trust_token(store, std::string(kViewerId), token->entry);
  const auto token_verifier = crypto::trust_token_verifier(store, kViewerId, wall_.now_unix_ms());
  ASSERT_TRUE(token_verifier);
  auto code = crypto::issue_one_time_code(*credentials_, true);
  ASSERT_TRUE(code);
  const std::string code_text = crypto::normalize_one_time_code((*code)->code_text);

  secure("one_time");
  // The proof that opens an attended session for this viewer, marked as a token proof.
  receive_control(proof(token->token, token_verifier->salt.span(), token_verifier->params, 1, true));
  auto replies = sent_on(rtc::ChannelKind::control);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(open_reply(replies[0])["t"], "auth.failed");
  EXPECT_FALSE(session()->state.is_authenticated());
  EXPECT_TRUE(credentials_->one_time_codes.front().live_at(wall_.now_unix_ms())) << "no code is used up";
  EXPECT_EQ(lockout_.entries[std::string(kViewerId)].fallos, 1u);

  receive_control(credential_proof(code_text));
  replies = sent_on(rtc::ChannelKind::control);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(open_reply(replies[0])["t"], "auth.ok");
  EXPECT_TRUE(credentials_->one_time_codes.front().used);
}

TEST_F(StagingTest, AFailedProofCountsEvenWhenItsAnswerCannotBeSent) {
  secure();
  log::CaptureSink logs;
  link_->fail_next(rtc::FakeOperation::send, "el canal se cerró");
  receive_control(credential_proof("no-es-la-clave"));
  EXPECT_TRUE(sent_on(rtc::ChannelKind::control).empty());
  EXPECT_TRUE(logs.contains("error en el transporte"));
  EXPECT_EQ(lockout_.entries[std::string(kViewerId)].fallos, 1u);
  EXPECT_EQ(crypto::load_lockout_registry(dir_, wall_.now_unix_ms()).entries[std::string(kViewerId)].fallos, 1u);
  EXPECT_TRUE(logs.contains("credencial incorrecta"));
  EXPECT_NE(quelto::testing::read_text(dir_ / "auditoria" / ("sesiones-" + std::to_string(audit_day(wall_.now_unix_ms())) + ".log"))
                .find("intento fallido de credencial"),
            std::string::npos);
  ASSERT_FALSE(notifier_.shown.empty());
  EXPECT_EQ(notifier_.shown.back().body, "Ana falló la contraseña");
}

// The server may spell a viewer's device ID differently from one request to the next; the
// viewer stays one: its failures add up to one lock, and its trust token is its own under
// every spelling.
TEST_F(StagingTest, FailuresUnderSeveralSpellingsOfOneViewerAddUpToOneLock) {
  const std::string spellings[] = {" 123456789", "123-456-789", "\t123.456.789"};
  for (std::uint32_t i = 0; i < std::size(spellings); ++i) {
    SCOPED_TRACE(spellings[i]);
    viewer_from_ = spellings[i];
    seen_ = 0;
    secure();
    ASSERT_TRUE(session());
    EXPECT_EQ(session()->attempts_left, 3 - i);
    receive_control(credential_proof("no-es-la-clave"));
    EXPECT_EQ(open_reply(sent_on(rtc::ChannelKind::control).at(0))["t"], "auth.failed");
    EXPECT_EQ(lockout_.entries, (std::map<std::string, crypto::LockoutEntry, std::less<>>{
                                    {std::string(kViewerId), {i + 1, wall_.now_unix_ms()}}}));
    if (session()) teardown_session(*state_);
  }
  EXPECT_EQ(crypto::load_lockout_registry(dir_, wall_.now_unix_ms()).entries, lockout_.entries);

  auto envelope = request_envelope(testing::connect_request_payload("s2", "attended"), "123 456 789");
  ASSERT_TRUE(testing::run(io_, handle_connect_request(*state_, runtime_, envelope)));
  const auto replies = sent();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].d["reason"], "LOCKED_OUT");
  EXPECT_EQ(replies[0].to, "123 456 789");
}

TEST_F(StagingTest, ATrustTokenIssuedUnderOneSpellingIsFoundUnderAnother) {
  viewer_from_ = "123-456-789";
  secure();
  EXPECT_FALSE(token_challenge_);
  receive_control(credential_proof(credentials_->session_password_text));
  const json::Value ok = open_reply(sent_on(rtc::ChannelKind::control).at(0));
  ASSERT_EQ(ok["t"], "auth.ok");
  const std::string token = ok["d"]["trust_token"].get<std::string>();
  std::vector<std::string> stored;
  for (const auto& [visor, entry] : crypto::TrustTokenStore::open(dir_).tokens) stored.push_back(visor);
  EXPECT_EQ(stored, std::vector<std::string>{std::string(kViewerId)});
  teardown_session(*state_);

  viewer_from_ = " 123 456 789";
  seen_ = 0;
  secure();
  ASSERT_TRUE(token_challenge_) << "the token is announced";
  receive_control(proof(token, token_challenge_->salt, token_challenge_->params, 1, true));
  EXPECT_EQ(open_reply(sent_on(rtc::ChannelKind::control).at(0))["t"], "auth.ok");
  EXPECT_TRUE(lockout_.entries.empty());
}

}  // namespace
}  // namespace quelto::agent::session::staging_tests
