#include "crypto/handshake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "crypto/session_keys.hpp"
#include "platform/random.hpp"
#include "support/viewer_crypto.hpp"

namespace quelto::crypto {
namespace {

using testing::bytes_of;
using testing::handshake_confirm_json;
using testing::handshake_init_json;

constexpr std::string_view kInitMalformed = "hs_init malformado";
constexpr std::string_view kInitInvalid = "el hs_init no valida";
constexpr std::string_view kConfirmMalformed = "hs_confirm malformado";
constexpr std::string_view kConfirmInvalid = "el hs_confirm no valida: firma o confirmación de clave";
constexpr std::string_view kFinished = "llegó un mensaje de handshake con el handshake ya terminado";

class Handshake : public ::testing::Test {
 protected:
  DeviceIdentity agent_identity_ = DeviceIdentity::generate();
  DeviceIdentity viewer_identity_ = DeviceIdentity::generate();
  TranscriptContext context_ = testing::sample_context();
  HandshakeState agent_ = HandshakeState::awaiting_init(agent_identity_, context_);
  testing::ViewerHandshake viewer_{viewer_identity_, context_, platform::system_random()};

  Result<HandshakeStep> send(std::string_view text) { return handle_handshake_message(agent_, bytes_of(text)); }

  // Drives the exchange to the point where the agent awaits the confirm message.
  void reach_confirm() {
    auto reply = send(viewer_.init_json());
    ASSERT_TRUE(reply) << reply.error().to_string();
    ASSERT_TRUE(viewer_.take_reply(write_handshake_reply(std::get<HandshakeReply>(*reply))));
    ASSERT_EQ(agent_.stage(), HandshakeState::Stage::awaiting_confirm);
  }
};

void expect_failure(const Result<HandshakeStep>& result, std::string_view context, std::string_view cause) {
  ASSERT_FALSE(result);
  const auto chain = result.error().chain();
  EXPECT_EQ(chain.front(), context);
  if (!cause.empty()) {
    EXPECT_EQ(chain.back(), cause);
  }
}

TEST_F(Handshake, CompletesAndBothSidesAgree) {
  log::CaptureSink logs;
  reach_confirm();
  auto done = send(viewer_.confirm_json());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(agent_.stage(), HandshakeState::Stage::finished);
  auto& completion = std::get<HandshakeCompletion>(*done);
  ASSERT_TRUE(viewer_.take_done(write_handshake_done(completion.done)));

  const HandshakeOutcome& agent = completion.outcome;
  const HandshakeOutcome& viewer = viewer_.outcome();
  EXPECT_TRUE(agent.root_key == viewer.root_key);
  EXPECT_TRUE(agent.host_confirmation_key == viewer.host_confirmation_key);
  EXPECT_EQ(agent.sas, viewer.sas);
  EXPECT_LT(agent.sas, 1'000'000'000'000u);
  EXPECT_EQ(agent.viewer_static_key, viewer_identity_.public_key());

  const std::string fingerprint = fingerprint_text(fingerprint_of(viewer_identity_.public_key()));
  const auto records = logs.records();
  auto logged = [&](std::string_view message, std::string_view field) {
    return std::ranges::any_of(records, [&](const log::Record& r) {
      return r.message == message && r.target == kHandshakeTarget && r.fields.size() == 1 && r.fields[0].name == field &&
             r.fields[0].value == fingerprint;
    });
  };
  EXPECT_TRUE(logged("handshake: identidad del visor recibida", "peer"));
  EXPECT_TRUE(logged("handshake completo", "fingerprint"));
  // Nothing of the keys reaches the log.
  EXPECT_EQ(logs.text().find(base64::encode(agent.root_key.span())), std::string::npos);
}

TEST_F(Handshake, ReplyLayoutAndFreshValues) {
  auto first = send(viewer_.init_json());
  ASSERT_TRUE(first);
  const auto& reply = std::get<HandshakeReply>(*first);
  const std::string text = write_handshake_reply(reply);
  EXPECT_EQ(text, "{\"v\":1,\"host_static_key\":\"" + base64::encode(reply.host_static_key) + "\",\"host_ephemeral_key\":\"" +
                      base64::encode(reply.host_ephemeral_key) + "\",\"host_nonce\":\"" + base64::encode(reply.host_nonce) +
                      "\",\"host_signature\":\"" + base64::encode(reply.host_signature) + "\"}");
  EXPECT_EQ(reply.host_static_key, agent_identity_.public_key());

  HandshakeState again = HandshakeState::awaiting_init(agent_identity_, context_);
  auto second = handle_handshake_message(again, bytes_of(viewer_.init_json()));
  ASSERT_TRUE(second);
  EXPECT_NE(std::get<HandshakeReply>(*second).host_ephemeral_key, reply.host_ephemeral_key);
  EXPECT_NE(std::get<HandshakeReply>(*second).host_nonce, reply.host_nonce);

  HandshakeDone done;
  done.host_confirmation[0] = 0xff;
  EXPECT_EQ(write_handshake_done(done), "{\"v\":1,\"host_confirmation\":\"" + base64::encode(done.host_confirmation.span()) + "\"}");
}

TEST_F(Handshake, AcceptsExtraKeysArrayFormAndSurroundingBlanks) {
  const auto key = base64::encode(viewer_.static_key());
  const auto eph = base64::encode(viewer_.ephemeral_key());
  const auto nonce = base64::encode(viewer_.nonce());
  const std::string forms[] = {
      " \t\r\n{\"t\":\"hs_init\",\"viewer_nonce\":\"" + nonce + "\",\"x\":[1,{\"y\":null}],\"viewer_ephemeral_key\":\"" + eph +
          "\",\"viewer_static_key\":\"" + key + "\",\"v\":1}\n",
      "[1,\"" + key + "\",\"" + eph + "\",\"" + nonce + "\"]",
  };
  for (const auto& form : forms) {
    HandshakeState state = HandshakeState::awaiting_init(agent_identity_, context_);
    auto reply = handle_handshake_message(state, bytes_of(form));
    EXPECT_TRUE(reply) << form << ": " << reply.error().to_string();
  }
}

// Every failure of the first message, and the state each leaves.
TEST_F(Handshake, InitFailures) {
  const auto key = viewer_.static_key();
  const auto eph = viewer_.ephemeral_key();
  const auto nonce = viewer_.nonce();
  const std::vector<std::uint8_t> short_eph(eph.begin(), eph.end() - 1);
  const std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> off_curve{};
  off_curve[0] = 2;  // y = 2 is not on the curve
  const std::string valid = viewer_.init_json();
  const std::string unpadded = "{\"v\":1,\"viewer_static_key\":\"" + base64::encode(key) +
                               "\",\"viewer_ephemeral_key\":\"" + base64::encode(eph).substr(0, 43) +
                               "\",\"viewer_nonce\":\"" + base64::encode(nonce) + "\"}";
  const std::string open_valid = valid.substr(0, valid.size() - 1);
  std::string many_values = open_valid + ",\"x\":[0";
  for (int i = 0; i < 1100; ++i) many_values += ",0";
  many_values += "]}";
  const std::string too_long = open_valid + ",\"x\":\"" + std::string(kMaxUnauthenticatedMessage, 'a') + "\"}";
  const std::string too_long_cause = "text too long: " + std::to_string(too_long.size()) + " bytes, at most 65536";
  struct Case {
    std::string name, message;
    std::string_view context, cause;
  };
  const Case cases[] = {
      {"not JSON", "hola", kInitMalformed, ""},
      {"byte-order mark", "\xEF\xBB\xBF" + valid, kInitMalformed, ""},
      {"longer than any message before authentication", too_long, kInitMalformed, too_long_cause},
      {"too many values", many_values, kInitMalformed, "too many values (more than 1024)"},
      {"trailing text", valid + "x", kInitMalformed, ""},
      {"missing field", "{\"v\":1}", kInitMalformed, ""},
      {"repeated field", valid.substr(0, valid.size() - 1) + ",\"v\":1}", kInitMalformed, ""},
      {"array too long", "[1,\"a\",\"b\",\"c\",5]", kInitMalformed, ""},
      {"version out of range", handshake_init_json(1, key, eph, nonce).replace(5, 1, "70000"), kInitMalformed, ""},
      {"unpadded Base64", unpadded, kInitMalformed, "base64 inválido"},
      {"short ephemeral key", handshake_init_json(1, key, short_eph, nonce), kInitMalformed,
       "se esperaban 32 bytes, llegaron 31"},
      {"static key not Base64", "{\"v\":1,\"viewer_static_key\":\"@@@\",\"viewer_ephemeral_key\":\"\",\"viewer_nonce\":\"\"}",
       kInitMalformed, "codificación inválida en clave pública"},
      {"short static key", handshake_init_json(1, short_eph, eph, nonce), kInitMalformed,
       "largo inválido para clave pública: se esperaban 32 bytes, llegaron 31"},
      {"static key off the curve", handshake_init_json(1, off_curve, eph, nonce), kInitMalformed, "clave pública inválida"},
      {"confirm sent first", handshake_confirm_json(1, std::array<std::uint8_t, 64>{}, zero), kInitMalformed, ""},
      {"version 2", handshake_init_json(2, key, eph, nonce), kInitInvalid,
       "versión de handshake incompatible: local 1, remota 2"},
      {"zero ephemeral key", handshake_init_json(1, key, zero, nonce), kInitInvalid,
       "el intercambio de claves no fue contributorio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeState state = HandshakeState::awaiting_init(agent_identity_, context_);
    expect_failure(handle_handshake_message(state, bytes_of(c.message)), c.context, c.cause);
    EXPECT_EQ(state.stage(), HandshakeState::Stage::finished);
    expect_failure(handle_handshake_message(state, bytes_of(valid)), kFinished, kFinished);
  }
}

// S + L: the same point equation holds, but the scalar is not reduced.
Signature with_unreduced_s(Signature sig) {
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

TEST_F(Handshake, ConfirmFailures) {
  struct Case {
    std::string name;
    std::function<std::string(const testing::ViewerHandshake&)> message;
    std::string_view context, cause;
  };
  const Case cases[] = {
      {"second init", [](const auto& v) { return v.init_json(); }, kConfirmMalformed, ""},
      {"short confirmation",
       [](const auto& v) { return handshake_confirm_json(1, v.signature(), v.confirmation().first(31)); },
       kConfirmMalformed, "se esperaban 32 bytes, llegaron 31"},
      {"version 2", [](const auto& v) { return handshake_confirm_json(2, v.signature(), v.confirmation()); },
       kConfirmInvalid, "versión de handshake incompatible: local 1, remota 2"},
      {"wrong signature",
       [](const auto& v) {
         Signature sig = v.signature();
         sig[0] ^= 1;
         return handshake_confirm_json(1, sig, v.confirmation());
       },
       kConfirmInvalid, "firma inválida"},
      {"unreduced S",
       [](const auto& v) { return handshake_confirm_json(1, with_unreduced_s(v.signature()), v.confirmation()); },
       kConfirmInvalid, "firma inválida"},
      {"wrong confirmation",
       [](const auto& v) {
         std::array<std::uint8_t, 32> c{};
         std::ranges::copy(v.confirmation(), c.begin());
         c[31] ^= 0x80;
         return handshake_confirm_json(1, v.signature(), c);
       },
       kConfirmInvalid, "falló la confirmación de clave"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_ = HandshakeState::awaiting_init(agent_identity_, context_);
    viewer_ = testing::ViewerHandshake(viewer_identity_, context_, platform::system_random());
    reach_confirm();
    expect_failure(send(c.message(viewer_)), c.context, c.cause);
    EXPECT_EQ(agent_.stage(), HandshakeState::Stage::finished);
    expect_failure(send(viewer_.confirm_json()), kFinished, kFinished);
  }
}

// A viewer bound to another transport (or session, or capability list) fails the
// agent's signature check on its side and cannot produce a signature the agent accepts.
TEST_F(Handshake, MismatchedContextFails) {
  TranscriptContext other = context_;
  other.host_dtls = "sha-256 00:00:00";
  viewer_ = testing::ViewerHandshake(viewer_identity_, other, platform::system_random());
  auto reply = send(viewer_.init_json());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(viewer_.take_reply(write_handshake_reply(std::get<HandshakeReply>(*reply))));
}

TEST(SessionCrypto, TakesOverTheOutcome) {
  auto pair = testing::run_key_exchange(DeviceIdentity::generate(), DeviceIdentity::generate(), testing::sample_context());
  ASSERT_TRUE(pair) << pair.error().to_string();
  EXPECT_TRUE(std::ranges::equal(pair->agent.root_key(), pair->viewer.root_key()));
  EXPECT_EQ(pair->agent.sas(), pair->viewer.sas());
  EXPECT_EQ(pair->agent.role(), kHostRole);

  HandshakeOutcome outcome;
  outcome.root_key[0] = 1;
  outcome.viewer_confirmation_key[5] = 2;
  outcome.host_confirmation_key[31] = 3;
  outcome.sas = 42;
  const SessionCrypto crypto = new_session_crypto(outcome);
  EXPECT_EQ(crypto.root_key()[0], 1);
  EXPECT_EQ(crypto.sas(), 42u);
  const SecretArray<32> zero;
  EXPECT_TRUE(outcome.root_key == zero);
  EXPECT_TRUE(outcome.viewer_confirmation_key == zero);
  EXPECT_TRUE(outcome.host_confirmation_key == zero);
}

}  // namespace
}  // namespace quelto::crypto
