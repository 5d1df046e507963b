#include "crypto/challenge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_crypto.hpp"

namespace quelto::crypto {
namespace {

namespace fs = std::filesystem;
using testing::open_reply;
using testing::seal_json;
using testing::seal_proof;
using testing::viewer_proof;

constexpr std::string_view kSessionPassword = "k7m-2xq-9vd";
constexpr std::string_view kVisor = "555000111";
constexpr std::int64_t kNow = 1'700'000'000'000;
// The smallest costs keep each derivation at a few microseconds.
constexpr KdfParams kLight{8, 1, 1};
const MessageStamp kStamp{"m_abcdefghij", kNow};

Verifier make_verifier(std::string_view credential, CredentialKind kind, std::uint8_t salt_byte) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  salt.fill(salt_byte);
  return *hash_credential(credential, kind, kLight, salt);
}

// One session after its key exchange: the agent's keys and the viewer's control channel.
class Challenge : public ::testing::Test {
 public:
  void SetUp() override { new_session(); }

  void new_session() {
    auto pair = testing::run_key_exchange(DeviceIdentity::generate(), DeviceIdentity::generate(), testing::sample_context());
    ASSERT_TRUE(pair) << pair.error().to_string();
    agent_.emplace(std::move(pair->agent));
    viewer_.emplace(std::move(pair->viewer));
    viewer_control_.emplace(std::move(*take_channel(*viewer_, ChannelKind::control)));
    binding_ = auth_binding(viewer_->root_key());
  }

  PendingChallenge challenge(AccessMode mode = AccessMode::attended, const Verifier* token = nullptr) {
    auto pending = send_auth_challenge(*agent_, session_, mode, permissions_for(mode, false), token, kStamp);
    EXPECT_TRUE(pending) << pending.error().to_string();
    auto received = testing::open_auth_challenge(viewer_control_->receive, pending->frame);
    EXPECT_TRUE(received) << received.error().to_string();
    received_ = *received;
    return std::move(*pending);
  }

  // A proof made from `credential` with what the challenge announced.
  AuthProofBytes credential_proof(std::string_view credential, std::optional<std::uint8_t> kind_byte = {}) {
    const auto& c = received_.challenge;
    return viewer_proof(credential, c.salt, c.params, c.nonce, kind_byte.value_or(crypto::kind_byte(c.kind)),
                        binding_.span());
  }

  AuthProofBytes token_proof(std::string_view token) {
    EXPECT_TRUE(received_.token);
    return viewer_proof(token, received_.token->salt, received_.token->params, received_.challenge.nonce, 1,
                        binding_.span());
  }

  Result<ProofOutcome> verify(PendingChallenge& pending, const std::vector<std::uint8_t>& frame,
                              const Verifier& current, std::uint32_t attempts = 3, std::string_view visor = kVisor) {
    return verify_auth_proof(pending, frame, current, attempts, trust_, visor, kStamp);
  }

  Result<ProofOutcome> prove(PendingChallenge& pending, const AuthProofBytes& proof, bool marker = false,
                             std::uint32_t attempts = 3) {
    return verify(pending, seal_proof(viewer_control_->send, proof, marker), session_, attempts);
  }

  std::string reply_text(const std::vector<std::uint8_t>& frame) {
    auto text = open_reply(viewer_control_->receive, frame);
    EXPECT_TRUE(text) << text.error().to_string();
    return text ? *text : std::string();
  }

  // A whole session accepted by credential; the token it received is committed.
  std::string accept_and_commit() {
    PendingChallenge pending = challenge();
    auto outcome = prove(pending, credential_proof(kSessionPassword));
    EXPECT_TRUE(outcome && std::holds_alternative<ProofAccepted>(*outcome));
    auto& accepted = std::get<ProofAccepted>(*outcome);
    const auto reply = nlohmann::json::parse(reply_text(accepted.frame));
    commit_trust_token(trust_, std::move(*accepted.trust_token));
    return reply["d"]["trust_token"].get<std::string>();
  }

  quelto::testing::TempDir dir_{"quelto-hs"};
  TrustTokenStore trust_ = TrustTokenStore::open(dir_.path());
  Verifier session_ = make_verifier(kSessionPassword, CredentialKind::session_password, 0x11);
  std::optional<SessionCrypto> agent_, viewer_;
  std::optional<ChannelCipher> viewer_control_;
  SecretArray<32> binding_;
  testing::ReceivedChallenge received_;
};

std::string b64(std::span<const std::uint8_t> bytes) { return base64::encode(bytes); }

TEST_F(Challenge, ChallengeTextAndSingleUse) {
  testing::ScriptedRandom nonce_source(std::vector<std::uint8_t>(16, 0x42));
  auto pending = send_auth_challenge(*agent_, session_, AccessMode::attended, permissions_for(AccessMode::attended, false),
                                     nullptr, kStamp, nonce_source);
  ASSERT_TRUE(pending);
  auto received = testing::open_auth_challenge(viewer_control_->receive, pending->frame);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->text, "{\"d\":{\"kind\":\"session_password\",\"method\":\"argon2id-hmac-v1\",\"nonce\":\"" +
                                b64(std::vector<std::uint8_t>(16, 0x42)) +
                                "\",\"params\":{\"m_cost\":8,\"p_cost\":1,\"t_cost\":1},\"salt\":\"" +
                                b64(session_.salt.span()) +
                                "\"},\"id\":\"m_abcdefghij\",\"t\":\"auth.challenge\",\"ts\":1700000000000,\"v\":1}");
  EXPECT_TRUE(pending->binding == binding_);
  EXPECT_EQ(pending->access_mode, AccessMode::attended);

  auto again = send_auth_challenge(*agent_, session_, AccessMode::attended, {}, nullptr, kStamp);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "el canal de control ya estaba tomado: el canal quelto/control ya fue entregado");
}

TEST_F(Challenge, TokenChallengeNamesSaltAndCostsButNoKind) {
  const Verifier token = make_verifier("a-token-text", CredentialKind::session_password, 0x77);
  session_ = make_verifier("otro-acceso-desatendido", CredentialKind::unattended, 0x22);
  PendingChallenge pending = challenge(AccessMode::unattended, &token);
  EXPECT_EQ(received_.message["d"]["kind"], "unattended");
  EXPECT_EQ(received_.message["d"]["token_challenge"].dump(),
            "{\"params\":{\"m_cost\":8,\"p_cost\":1,\"t_cost\":1},\"salt\":\"" + b64(token.salt.span()) + "\"}");
  EXPECT_TRUE(received_.text.ends_with("\"salt\":\"" + b64(token.salt.span()) +
                                       "\"}},\"id\":\"m_abcdefghij\",\"t\":\"auth.challenge\",\"ts\":1700000000000,\"v\":1}"));
  // The challenge read back is the same with or without token_challenge.
  auto parsed = parse_auth_message(received_.message);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<AuthMessage::Challenge>(parsed->body).d.salt, pending.challenge.salt);
}

TEST_F(Challenge, RightCredentialIsAcceptedAndTheTokenWaitsForCommit) {
  PendingChallenge pending = challenge();
  auto outcome = prove(pending, credential_proof(kSessionPassword));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  auto& accepted = std::get<ProofAccepted>(*outcome);
  EXPECT_EQ(accepted.permissions, permissions_for(AccessMode::attended, false));

  const std::string text = reply_text(accepted.frame);
  const auto reply = nlohmann::json::parse(text);
  const std::string token = reply["d"]["trust_token"];
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(text, "{\"t\":\"auth.ok\",\"v\":1,\"id\":\"m_abcdefghij\",\"ts\":1700000000000,\"d\":{\"permissions\":{"
                  "\"control\":true,\"clipboard\":true,\"file_transfer\":true,\"audio\":true,\"terminal\":true,"
                  "\"tunnels\":true,\"print\":true,\"record\":false},\"trust_token\":\"" +
                      token + "\",\"trust_token_expires_at\":0}}");

  // Nothing is stored until the caller reports auth.ok as sent.
  ASSERT_TRUE(accepted.trust_token);
  EXPECT_FALSE(trust_token_verifier(trust_, kVisor, kNow));
  EXPECT_FALSE(fs::exists(dir_.path() / "trust.json"));
  commit_trust_token(trust_, std::move(*accepted.trust_token));
  const auto stored = trust_token_verifier(trust_, kVisor, kNow);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(verifier_matches(*stored, token));
  EXPECT_EQ(stored->params, kTrustTokenKdfParams);
  EXPECT_TRUE(trust_token_verifier(TrustTokenStore::open(dir_.path()), kVisor, kNow));
}

TEST_F(Challenge, AttemptsAndLockout) {
  struct Case {
    std::uint32_t attempts, left;
    bool locked;
  };
  const Case cases[] = {{3, 2, false}, {2, 1, false}, {1, 0, true}, {0, 0, true}};
  PendingChallenge pending = challenge();
  // The viewer answers the same challenge again after each rejection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    auto outcome = prove(pending, credential_proof("mal-mal-mal"), false, c.attempts);
    ASSERT_TRUE(outcome);
    const auto& rejected = std::get<ProofRejected>(*outcome);
    EXPECT_EQ(rejected.attempts_left, c.left);
    const std::string lock = c.locked ? ",\"locked_until\":" + std::to_string(kNow + 300'000) : "";
    EXPECT_EQ(reply_text(rejected.frame), "{\"t\":\"auth.failed\",\"v\":1,\"id\":\"m_abcdefghij\",\"ts\":1700000000000,"
                                          "\"d\":{\"attempts_left\":" +
                                              std::to_string(c.left) + lock + "}}");
  }
  // A right proof after wrong ones is still accepted.
  auto outcome = prove(pending, credential_proof(kSessionPassword), false, 1);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<ProofAccepted>(*outcome));
}

// Proofs that must be rejected, each against a fresh challenge.
TEST_F(Challenge, RejectedProofs) {
  struct Case {
    std::string name;
    std::function<AuthProofBytes(Challenge&)> proof;
    std::function<void(PendingChallenge&, Verifier&)> change;  // before the proof is judged
    bool marker = false;
  };
  const auto right = [](Challenge& t) { return t.credential_proof(kSessionPassword); };
  const auto unchanged = [](PendingChallenge&, Verifier&) {};
  const Case cases[] = {
      {"kind byte 0", [](Challenge& t) { return t.credential_proof(kSessionPassword, 0); }, unchanged},
      {"kind byte of another kind", [](Challenge& t) { return t.credential_proof(kSessionPassword, 2); }, unchanged},
      {"password rotated since the challenge", right,
       [](PendingChallenge&, Verifier& current) { current = make_verifier(kSessionPassword, CredentialKind::session_password, 0x12); }},
      {"verifier of another kind", right,
       [](PendingChallenge&, Verifier& current) { current.kind = CredentialKind::one_time_code; }},
      {"other costs", right, [](PendingChallenge&, Verifier& current) { current.params.t_cost = 2; }},
      {"other method", right, [](PendingChallenge& p, Verifier&) { p.challenge.method = "argon2id-hmac-v2"; }},
      {"credential proof marked as token proof", right, unchanged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_session();
    PendingChallenge pending = challenge();
    Verifier current = session_;
    c.change(pending, current);
    auto outcome = verify(pending, seal_proof(viewer_control_->send, c.proof(*this), c.marker), current);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(std::holds_alternative<ProofRejected>(*outcome));
  }
}

TEST_F(Challenge, OtherKindsUseTheirKindByte) {
  for (const auto kind : {CredentialKind::unattended, CredentialKind::one_time_code}) {
    new_session();
    session_ = make_verifier("credencial-de-dieciseis", kind, 0x33);
    PendingChallenge pending = challenge(kind == CredentialKind::unattended ? AccessMode::unattended : AccessMode::one_time);
    EXPECT_TRUE(std::holds_alternative<ProofRejected>(
        *prove(pending, credential_proof("credencial-de-dieciseis", 1))));
    EXPECT_TRUE(std::holds_alternative<ProofAccepted>(*prove(pending, credential_proof("credencial-de-dieciseis"))));
  }
}

TEST_F(Challenge, FramesThatAreNoProofAreIgnored) {
  log::set_filter(*log::Filter::parse("quelto_agent=debug"));
  log::CaptureSink logs;
  PendingChallenge pending = challenge();
  const std::string right = b64(credential_proof(kSessionPassword));
  const std::vector<std::uint8_t> short_proof(31, 1);
  const std::string texts[] = {
      "{\"t\":\"auth.ok\",\"v\":1,\"id\":\"m_x\",\"ts\":1,\"d\":{\"permissions\":{\"control\":true}}}",
      "{\"t\":\"auth.proof\",\"v\":1,\"id\":\"m_x\",\"ts\":1,\"d\":{\"proof\":\"" + b64(short_proof) + "\"}}",
      "{\"t\":\"auth.proof\",\"v\":1,\"id\":\"m_x\",\"ts\":\"1\",\"d\":{\"proof\":\"" + right + "\"}}",
      "{\"t\":\"Auth.Proof\",\"v\":1,\"id\":\"m_x\",\"ts\":1,\"d\":{\"proof\":\"" + right + "\"}}",
      "{\"t\":\"auth.proof\",\"id\":\"m_x\",\"ts\":1,\"d\":{\"proof\":\"" + right + "\"}}",
      "[1,2,3]",
      "\"auth.proof\"",
  };
  for (const auto& text : texts) {
    auto outcome = verify(pending, seal_json(viewer_control_->send, text), session_);
    ASSERT_TRUE(outcome) << text;
    EXPECT_TRUE(std::holds_alternative<ProofIgnored>(*outcome)) << text;
  }
  EXPECT_TRUE(logs.contains("mensaje ignorado: todavía no está autenticado"));
  log::set_filter(log::Filter::default_filter());

  // A proof whose `v` is 2 and whose keys come in another order still counts.
  const std::string v2 = "{\"d\":{\"proof\":\"" + right + "\",\"kind\":\"session_password\"},\"ts\":5,\"v\":2,\"id\":\"x\",\"t\":\"auth.proof\"}";
  auto outcome = verify(pending, seal_json(viewer_control_->send, v2), session_);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<ProofAccepted>(*outcome));
}

TEST_F(Challenge, FramesThatCannotBeReadAreErrors) {
  PendingChallenge pending = challenge();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> frame;
    std::string error;
  };
  auto& send = viewer_control_->send;
  std::vector<Case> cases;
  cases.push_back({"binary kind", *seal_frame(send, PayloadKind::binary, std::string_view("{}")),
                   "no se pudo abrir el frame: frame malformado"});
  cases.push_back({"text after the JSON", seal_json(send, "{\"t\":\"auth.proof\"} x"),
                   "no se pudo abrir el frame: JSON inválido"});
  cases.push_back({"not JSON", seal_json(send, "auth.proof"), "no se pudo abrir el frame: JSON inválido"});
  cases.push_back({"too short", std::vector<std::uint8_t>(20, 1), "no se pudo abrir el frame: frame malformado"});
  auto replayed = seal_json(send, "{}");
  cases.push_back({"in order", replayed, ""});
  cases.push_back({"replayed", replayed, "no se pudo abrir el frame: número de secuencia inválido: se esperaba 4, llegó 3"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = verify(pending, c.frame, session_);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().to_string(), c.error);
    }
  }
  // Trailing white space of the four JSON kinds is allowed.
  auto spaced = verify(pending, seal_json(send, "{} \t\r\n"), session_);
  EXPECT_TRUE(spaced && std::holds_alternative<ProofIgnored>(*spaced));
}

TEST_F(Challenge, SealingFailuresAreReturned) {
  for (const bool right : {true, false}) {
    new_session();
    PendingChallenge pending = challenge();
    set_position_for_testing(pending.cipher.send, std::numeric_limits<std::uint32_t>::max(), kFramesPerEpoch);
    auto outcome = prove(pending, credential_proof(right ? kSessionPassword : "mal"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), "espacio de nonce agotado: hace falta un rekey");
  }
}

TEST_F(Challenge, TrustTokenReplacesItselfOnEveryUse) {
  const std::string first_token = accept_and_commit();

  // Next session: the agent announces the stored token and the viewer proves with it.
  new_session();
  auto token_verifier = trust_token_verifier(trust_, kVisor, kNow);
  ASSERT_TRUE(token_verifier);
  PendingChallenge pending = challenge(AccessMode::attended, &*token_verifier);
  ASSERT_TRUE(received_.token);
  EXPECT_EQ(received_.token->params, kTrustTokenKdfParams);

  // The token's proof without the marker is checked against the password and fails.
  auto unmarked = prove(pending, token_proof(first_token), false);
  ASSERT_TRUE(unmarked);
  ASSERT_TRUE(std::holds_alternative<ProofRejected>(*unmarked));
  reply_text(std::get<ProofRejected>(*unmarked).frame);
  // Another viewer's identity has no token.
  auto stranger = verify(pending, seal_proof(viewer_control_->send, token_proof(first_token), true), session_, 3, "999");
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(std::holds_alternative<ProofRejected>(*stranger));
  reply_text(std::get<ProofRejected>(*stranger).frame);

  auto outcome = prove(pending, token_proof(first_token), true);
  ASSERT_TRUE(outcome);
  auto& accepted = std::get<ProofAccepted>(*outcome);
  const auto reply = nlohmann::json::parse(reply_text(accepted.frame));
  const std::string second_token = reply["d"]["trust_token"];
  EXPECT_NE(second_token, first_token);
  commit_trust_token(trust_, std::move(*accepted.trust_token));

  // The token just used no longer passes; the new one does.
  new_session();
  token_verifier = trust_token_verifier(trust_, kVisor, kNow);
  pending = challenge(AccessMode::attended, &*token_verifier);
  auto old = prove(pending, token_proof(first_token), true);
  ASSERT_TRUE(old);
  EXPECT_TRUE(std::holds_alternative<ProofRejected>(*old));
  auto fresh = prove(pending, token_proof(second_token), true);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::holds_alternative<ProofAccepted>(*fresh));
}

TEST_F(Challenge, TokenProofWithoutStoredToken) {
  PendingChallenge pending = challenge();
  auto outcome = prove(pending, credential_proof(kSessionPassword), true);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<ProofRejected>(*outcome));
}

TEST_F(Challenge, OneTimeSessionGetsNoTokenAndOnlyTheControlItsCodeAllows) {
  EXPECT_EQ(permissions_for(AccessMode::one_time, false), PermissionsWire{});
  PermissionsWire control_only;
  control_only.control = true;
  EXPECT_EQ(permissions_for(AccessMode::one_time, true), control_only);
  const PermissionsWire full = permissions_for(AccessMode::unattended, false);
  EXPECT_TRUE(full.control && full.clipboard && full.file_transfer && full.audio && full.terminal && full.tunnels &&
              full.print && !full.record);

  session_ = make_verifier("7k3m9q", CredentialKind::one_time_code, 0x44);
  auto pending = send_auth_challenge(*agent_, session_, AccessMode::one_time, control_only, nullptr, kStamp);
  ASSERT_TRUE(pending);
  received_ = *testing::open_auth_challenge(viewer_control_->receive, pending->frame);
  auto outcome = prove(*pending, credential_proof("7k3m9q"));
  ASSERT_TRUE(outcome);
  auto& accepted = std::get<ProofAccepted>(*outcome);
  EXPECT_EQ(accepted.permissions, control_only);
  EXPECT_FALSE(accepted.trust_token);
  EXPECT_EQ(reply_text(accepted.frame),
            "{\"t\":\"auth.ok\",\"v\":1,\"id\":\"m_abcdefghij\",\"ts\":1700000000000,\"d\":{\"permissions\":{"
            "\"control\":true,\"clipboard\":false,\"file_transfer\":false,\"audio\":false,\"terminal\":false,"
            "\"tunnels\":false,\"print\":false,\"record\":false}}}");
}

TEST_F(Challenge, NoTrustTokenStandsInForAOneTimeCode) {
  const std::string token = accept_and_commit();
  const auto token_verifier = trust_token_verifier(trust_, kVisor, kNow);
  ASSERT_TRUE(token_verifier);

  new_session();
  session_ = make_verifier("7k3m9q", CredentialKind::one_time_code, 0x44);
  PendingChallenge pending = challenge(AccessMode::one_time);
  EXPECT_FALSE(received_.token);
  // What opens an attended session for this viewer: the token's proof, marked.
  const AuthProofBytes token_proof =
      viewer_proof(token, token_verifier->salt.span(), token_verifier->params, received_.challenge.nonce, 1, binding_.span());
  auto outcome = prove(pending, token_proof, true);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<ProofRejected>(*outcome));
  EXPECT_EQ(std::get<ProofRejected>(*outcome).attempts_left, 2u);
  reply_text(std::get<ProofRejected>(*outcome).frame);
  auto code = prove(pending, credential_proof("7k3m9q"), false, 2);
  ASSERT_TRUE(code);
  EXPECT_TRUE(std::holds_alternative<ProofAccepted>(*code));
}

TEST_F(Challenge, UnwritableTrustFileKeepsTheTokenInMemory) {
  log::CaptureSink logs;
  trust_.path = dir_.path() / "no-existe" / "trust.json";
  accept_and_commit();
  EXPECT_TRUE(logs.contains("no se pudieron persistir los tokens de confianza"));
  EXPECT_TRUE(trust_token_verifier(trust_, kVisor, kNow));
}

TEST(ChallengeLogs, NoSecretIsLogged) {
  log::set_filter(*log::Filter::parse("trace"));
  log::CaptureSink logs;
  {
    auto pair = testing::run_key_exchange(DeviceIdentity::generate(), DeviceIdentity::generate(), testing::sample_context());
    ASSERT_TRUE(pair);
    const Verifier verifier = make_verifier(kSessionPassword, CredentialKind::session_password, 1);
    auto pending = send_auth_challenge(pair->agent, verifier, AccessMode::attended, {}, nullptr, kStamp);
    ASSERT_TRUE(pending);
    EXPECT_EQ(logs.text().find(b64(pair->agent.root_key())), std::string::npos);
    EXPECT_EQ(logs.text().find(b64(verifier.hash.span())), std::string::npos);
  }
  log::set_filter(log::Filter::default_filter());
}

}  // namespace
}  // namespace quelto::crypto
