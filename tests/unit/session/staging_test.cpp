// The control-channel staging before authentication, against the in-memory transport:
// what a message too long for that stage does, which proofs can open a one-time session,
// and that a failed proof counts even when its answer cannot be sent.

#include <gtest/gtest.h>

#include "agent/audit.hpp"
#include "agent/session/admission.hpp"
#include "agent/session/loop_work.hpp"
#include "common/log.hpp"
#include "crypto/challenge.hpp"
#include "crypto/frame.hpp"
#include "crypto/trust.hpp"
#include "session_fixture.hpp"
#include "support/file_text.hpp"
#include "support/viewer_crypto.hpp"

namespace quelto::agent::session::staging_tests {
namespace {

using testing::connect_request_payload;
using testing::run;
using testing::settle;

constexpr std::string_view kViewer = "123456789";
constexpr std::string_view kViewerDtls =
    "sha-256 11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF";

class StagingTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    shared_runtime_ = std::shared_ptr<const SessionRuntime>(&runtime_, [](const SessionRuntime*) {});
    add_session_work(work_, shared_runtime_);
  }

  Session* session() { return state_->session.current ? &*state_->session.current : nullptr; }

  void admit(std::string mode) {
    auto envelope = request_envelope(connect_request_payload("s1", std::move(mode)), std::string(kViewer));
    ASSERT_TRUE(run(io_, handle_connect_request(*state_, runtime_, envelope)));
    link_ = factory_->last_link();
    offer_sdp_ = sent().back().d["sdp"].get<std::string>();
    auto answer = signaling::make_envelope(
        "answer", {{"session_id", "s1"}, {"sdp", "v=0\r\na=fingerprint:" + std::string(kViewerDtls) + "\r\n"}});
    answer.from = std::string(kViewer);
    ASSERT_TRUE(run(io_, work_.session_signal(*state_, answer)));
  }
  // Serves every session event now queued, as the loop would, and drops an ended session.
  void pump() {
    for (int round = 0; round < 20; ++round) {
      settle(io_);
      if (!state_->session.rtc_events) return;
      auto polled = state_->session.rtc_events->try_receive();
      if (polled.state != signaling::QueueReceiver<RtcEvent>::Poll::item) return;
      run(io_, work_.rtc_event(*state_, std::move(polled.item)));
    }
  }
  void receive(std::span<const std::uint8_t> bytes) {
    link_->receive(rtc::ChannelKind::control, bytes);
    pump();
  }
  std::vector<std::vector<std::uint8_t>> control_sent() {
    std::vector<std::vector<std::uint8_t>> out;
    const auto all = link_->sent();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].channel == rtc::ChannelKind::control) out.push_back(all[i].bytes);
    }
    seen_ = all.size();
    return out;
  }

  // Channels open and the key exchange done: the viewer holds the challenge.
  void secure(std::string mode = "attended") {
    admit(std::move(mode));
    link_->open_channels();
    pump();
    ASSERT_TRUE(session() && session()->handshake);
    crypto::TranscriptContext context{1,
                                      "s1",
                                      *crypto::parse_device_id(kViewer),
                                      *crypto::parse_device_id("987654321"),
                                      std::string(kViewerDtls),
                                      *crypto::dtls_fingerprint_from_sdp(offer_sdp_),
                                      {"core.v1"}};
    viewer_.emplace(crypto::DeviceIdentity::generate(random_), context, random_);
    receive(crypto::testing::bytes_of(viewer_->init_json()));
    auto replies = control_sent();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(viewer_->take_reply(std::string(replies[0].begin(), replies[0].end())));
    receive(crypto::testing::bytes_of(viewer_->confirm_json()));
    replies = control_sent();
    ASSERT_EQ(replies.size(), 2u);  // hs done, auth.challenge
    ASSERT_TRUE(viewer_->take_done(std::string(replies[0].begin(), replies[0].end())));
    viewer_keys_.emplace(crypto::new_session_crypto(viewer_->outcome()));
    viewer_control_.emplace(*crypto::take_channel(*viewer_keys_, crypto::ChannelKind::control));
    auto challenge = crypto::testing::open_auth_challenge(viewer_control_->receive, replies[1]);
    ASSERT_TRUE(challenge);
    challenge_ = challenge->challenge;
  }

  // The viewer's sealed proof made from `credential` with this salt and these costs.
  std::vector<std::uint8_t> proof(std::string_view credential, std::span<const std::uint8_t, crypto::kSaltBytes> salt,
                                  const crypto::KdfParams& params, std::uint8_t kind_byte, bool marked) {
    const SecretArray<32> binding = crypto::auth_binding(viewer_keys_->root_key());
    const auto bytes = crypto::testing::viewer_proof(credential, salt, params, challenge_.nonce, kind_byte, binding.span());
    return crypto::testing::seal_proof(viewer_control_->send, bytes, marked);
  }
  std::vector<std::uint8_t> credential_proof(std::string_view credential) {
    return proof(credential, challenge_.salt, challenge_.params, crypto::kind_byte(challenge_.kind), false);
  }
  std::string reply_type(const std::vector<std::uint8_t>& frame) {
    auto text = crypto::testing::open_reply(viewer_control_->receive, frame);
    EXPECT_TRUE(text);
    return text ? json::parse_value(*text)->value("t", "") : "";
  }

  ServiceWork work_;
  std::shared_ptr<const SessionRuntime> shared_runtime_;
  std::shared_ptr<rtc::FakePeerLink> link_;
  std::string offer_sdp_;
  std::size_t seen_ = 0;
  std::optional<crypto::testing::ViewerHandshake> viewer_;
  std::optional<crypto::SessionCrypto> viewer_keys_;
  std::optional<crypto::ChannelCipher> viewer_control_;
  crypto::AuthChallenge challenge_;
};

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
      admit("attended");
      link_->events().channel_open(rtc::ChannelKind::control);
      if (stage == Stage::awaiting_hs_init) link_->open_channels();
      pump();
    }
    receive(too_long);
    EXPECT_TRUE(logs.contains(kTooLong));
    EXPECT_FALSE(logs.contains("handshake rechazado")) << "read as a key-exchange message";
    EXPECT_FALSE(session()) << "the session goes at once";
    EXPECT_EQ(link_->close_count(), 1);
    EXPECT_TRUE(control_sent().empty());
    seen_ = 0;
  }

  // The longest allowed one is read: here as an hs_init, which it is not.
  log::CaptureSink logs;
  admit("attended");
  link_->open_channels();
  pump();
  receive(longest);
  EXPECT_FALSE(logs.contains(kTooLong));
  EXPECT_TRUE(logs.contains("handshake rechazado"));
}

TEST_F(StagingTest, AfterAuthenticationTheLengthIsTheControlHandlersBusiness) {
  log::CaptureSink logs;
  secure();
  receive(credential_proof(credentials_->session_password_text));
  ASSERT_EQ(reply_type(control_sent().at(0)), "auth.ok");
  const std::string padded = R"({"t":"x.desconocido","v":1,"id":"m_0000000000","ts":0,"d":{"relleno":")" +
                             std::string(crypto::kMaxUnauthenticatedMessage, 'x') + "\"}}";
  receive(crypto::testing::seal_json(viewer_control_->send, padded));
  EXPECT_FALSE(logs.contains(kTooLong));
  EXPECT_TRUE(session());
}

TEST_F(StagingTest, AOneTimeSessionOpensWithItsCodeOnlyNeverWithATrustToken) {
  // The viewer holds a trust token from an earlier session; a code waits for it.
  auto token = crypto::make_trust_token(random_);
  ASSERT_TRUE(token);
  crypto::TrustTokenStore store = crypto::TrustTokenStore::open(dir_);
  crypto::store_trust_token(store, std::string(kViewer), token->entry);
  const auto token_verifier = crypto::trust_token_verifier(store, kViewer, wall_.now_unix_ms());
  ASSERT_TRUE(token_verifier);
  auto code = crypto::issue_one_time_code(*credentials_, true);
  ASSERT_TRUE(code);
  const std::string code_text = crypto::normalize_one_time_code((*code)->code_text);

  secure("one_time");
  // The proof that opens an attended session for this viewer, marked as a token proof.
  receive(proof(token->token, token_verifier->salt.span(), token_verifier->params, 1, true));
  auto replies = control_sent();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(reply_type(replies[0]), "auth.failed");
  EXPECT_FALSE(session()->state.is_authenticated());
  EXPECT_TRUE(credentials_->one_time_codes.front().live_at(wall_.now_unix_ms())) << "no code is used up";
  EXPECT_EQ(lockout_.entries[std::string(kViewer)].fallos, 1u);

  receive(credential_proof(code_text));
  replies = control_sent();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(reply_type(replies[0]), "auth.ok");
  EXPECT_TRUE(credentials_->one_time_codes.front().used);
}

TEST_F(StagingTest, AFailedProofCountsEvenWhenItsAnswerCannotBeSent) {
  secure();
  log::CaptureSink logs;
  link_->fail_next(rtc::FakeOperation::send, "el canal se cerró");
  receive(credential_proof("no-es-la-clave"));
  EXPECT_TRUE(control_sent().empty());
  EXPECT_TRUE(logs.contains("error en el transporte"));
  EXPECT_EQ(lockout_.entries[std::string(kViewer)].fallos, 1u);
  EXPECT_EQ(crypto::load_lockout_registry(dir_).entries[std::string(kViewer)].fallos, 1u);
  EXPECT_TRUE(logs.contains("credencial incorrecta"));
  EXPECT_NE(quelto::testing::read_text(dir_ / "auditoria" / ("sesiones-" + std::to_string(audit_day(wall_.now_unix_ms())) + ".log"))
                .find("intento fallido de credencial"),
            std::string::npos);
  ASSERT_FALSE(notifier_.shown.empty());
  EXPECT_EQ(notifier_.shown.back().body, "Ana falló la contraseña");
}

}  // namespace
}  // namespace quelto::agent::session::staging_tests
