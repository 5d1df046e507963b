#include "crypto/auth_messages.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/base64.hpp"

namespace quelto::crypto {
namespace {

const std::string kProof32 = base64::encode(std::vector<std::uint8_t>(32, 7));
const std::string kSalt16 = base64::encode(std::vector<std::uint8_t>(16, 1));
const std::string kNonce16 = base64::encode(std::vector<std::uint8_t>(16, 2));

Result<AuthMessage> parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return parse_auth_message(*value);
}

std::string proof_text(std::string_view d) {
  return "{\"t\":\"auth.proof\",\"v\":1,\"id\":\"m_x\",\"ts\":1,\"d\":" + std::string(d) + "}";
}

TEST(AuthMessages, WriterOrderAndOptionalMembers) {
  AuthMessage::Failed failed;
  failed.id = "m_0123456789";
  failed.ts = 42;
  failed.d.attempts_left = 2;
  EXPECT_EQ(*write_auth_message({failed}),
            "{\"t\":\"auth.failed\",\"v\":1,\"id\":\"m_0123456789\",\"ts\":42,\"d\":{\"attempts_left\":2}}");
  failed.d.locked_until = -5;
  EXPECT_EQ(*write_auth_message({failed}),
            "{\"t\":\"auth.failed\",\"v\":1,\"id\":\"m_0123456789\",\"ts\":42,\"d\":{\"attempts_left\":2,\"locked_until\":-5}}");

  AuthMessage::Ok ok;
  ok.id = "m_a";
  ok.d.permissions.record = true;
  EXPECT_EQ(*write_auth_message({ok}),
            "{\"t\":\"auth.ok\",\"v\":1,\"id\":\"m_a\",\"ts\":0,\"d\":{\"permissions\":{\"control\":false,\"clipboard\":false,"
            "\"file_transfer\":false,\"audio\":false,\"terminal\":false,\"tunnels\":false,\"print\":false,\"record\":true}}}");

  AuthMessage::Proof proof;
  proof.id = "m_p";
  proof.ts = 3;
  proof.d.proof.fill(7);
  EXPECT_EQ(*write_auth_message({proof}),
            "{\"t\":\"auth.proof\",\"v\":1,\"id\":\"m_p\",\"ts\":3,\"d\":{\"proof\":\"" + kProof32 + "\"}}");

  // A text member that is not UTF-8 cannot be written.
  ok.id = "m_\xff";
  EXPECT_EQ(write_auth_message({ok}).error().kind(), CryptoError::Kind::InvalidJson);
}

TEST(AuthMessages, ChallengeTextIsSortedWhereTheRecordWriterIsNot) {
  AuthMessage::Challenge challenge;
  challenge.id = "m_c";
  challenge.ts = 9;
  challenge.d.kind = CredentialKind::one_time_code;
  challenge.d.salt.fill(1);
  challenge.d.nonce.fill(2);
  challenge.d.params = {65536, 3, 1};
  const std::string sorted = *json::write(auth_challenge_value(challenge));
  EXPECT_EQ(sorted, "{\"d\":{\"kind\":\"one_time_code\",\"method\":\"argon2id-hmac-v1\",\"nonce\":\"" + kNonce16 +
                        "\",\"params\":{\"m_cost\":65536,\"p_cost\":1,\"t_cost\":3},\"salt\":\"" + kSalt16 +
                        "\"},\"id\":\"m_c\",\"t\":\"auth.challenge\",\"ts\":9,\"v\":1}");
  EXPECT_EQ(*write_auth_message({challenge}),
            "{\"t\":\"auth.challenge\",\"v\":1,\"id\":\"m_c\",\"ts\":9,\"d\":{\"method\":\"argon2id-hmac-v1\",\"kind\":"
            "\"one_time_code\",\"salt\":\"" +
                kSalt16 + "\",\"params\":{\"m_cost\":65536,\"t_cost\":3,\"p_cost\":1},\"nonce\":\"" + kNonce16 + "\"}}");
}

TEST(AuthMessages, ReadsEveryVariantBackInBothForms) {
  AuthMessage::Challenge challenge;
  challenge.id = "m_c";
  challenge.d.kind = CredentialKind::unattended;
  challenge.d.params = {8, 1, 1};
  AuthMessage::Ok ok;
  ok.d.permissions.tunnels = true;
  ok.d.trust_token = "tok";
  ok.d.trust_token_expires_at = 0;
  AuthMessage::Failed failed;
  failed.d.attempts_left = 4294967295u;
  failed.d.locked_until = std::numeric_limits<std::int64_t>::min();
  for (const AuthMessage& message : {AuthMessage{challenge}, AuthMessage{ok}, AuthMessage{failed}}) {
    auto back = parse(*write_auth_message(message));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*write_auth_message(*back), *write_auth_message(message));
  }
  // Arrays of the members in declared order, at the top and inside `d`.
  auto from_arrays = parse("[\"auth.challenge\",2,\"i\",-1,[\"m\",{\"one_time_code\":null},\"" + kSalt16 + "\",[8,1,1],\"" +
                           kNonce16 + "\"]]");
  ASSERT_TRUE(from_arrays) << from_arrays.error().to_string();
  const auto& read = std::get<AuthMessage::Challenge>(from_arrays->body);
  EXPECT_EQ(read.v, 2);
  EXPECT_EQ(read.ts, -1);
  EXPECT_EQ(read.d.method, "m");
  EXPECT_EQ(read.d.kind, CredentialKind::one_time_code);
  EXPECT_EQ(read.d.params, (KdfParams{8, 1, 1}));

  // Absent and null optional members read alike; unknown members are ignored.
  auto nulls = parse("{\"t\":\"auth.failed\",\"re\":1,\"to\":\"x\",\"v\":0,\"id\":\"\",\"ts\":0,\"d\":{\"attempts_left\":1,"
                     "\"locked_until\":null}}");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(std::get<AuthMessage::Failed>(nulls->body).d.locked_until);
}

TEST(AuthMessages, ReaderRefusals) {
  const std::string right_d = "{\"proof\":\"" + kProof32 + "\"}";
  struct Case {
    std::string name, text, error;  // error empty: any reader error
  };
  const Case cases[] = {
      {"no v", "{\"t\":\"auth.proof\",\"id\":\"m\",\"ts\":1,\"d\":" + right_d + "}", "missing field `v`"},
      {"no id", "{\"t\":\"auth.proof\",\"v\":1,\"ts\":1,\"d\":" + right_d + "}", "missing field `id`"},
      {"no ts", "{\"t\":\"auth.proof\",\"v\":1,\"id\":\"m\",\"d\":" + right_d + "}", "missing field `ts`"},
      {"ts as text", "{\"t\":\"auth.proof\",\"v\":1,\"id\":\"m\",\"ts\":\"1\",\"d\":" + right_d + "}", ""},
      {"v with a fraction", "{\"t\":\"auth.proof\",\"v\":1.0,\"id\":\"m\",\"ts\":1,\"d\":" + right_d + "}", ""},
      {"v out of range", "{\"t\":\"auth.proof\",\"v\":65536,\"id\":\"m\",\"ts\":1,\"d\":" + right_d + "}", ""},
      {"tag in other case", "{\"t\":\"AUTH.PROOF\",\"v\":1,\"id\":\"m\",\"ts\":1,\"d\":" + right_d + "}", ""},
      {"tag as number", "{\"t\":1,\"v\":1,\"id\":\"m\",\"ts\":1,\"d\":" + right_d + "}", ""},
      {"no tag", "{\"v\":1,\"id\":\"m\",\"ts\":1,\"d\":" + right_d + "}", "missing field `t`"},
      {"array of four", "[\"auth.proof\",1,\"m\",1]", ""},
      {"array of six", "[\"auth.proof\",1,\"m\",1," + right_d + ",0]", ""},
      {"not an object", "true", ""},
      {"unpadded proof", proof_text("{\"proof\":\"" + kProof32.substr(0, 43) + "\"}"), "base64 inválido"},
      {"proof of 31 bytes", proof_text("{\"proof\":\"" + base64::encode(std::vector<std::uint8_t>(31, 1)) + "\"}"),
       "se esperaban 32 bytes, llegaron 31"},
      {"proof as number", proof_text("{\"proof\":5}"), ""},
      {"payload array of two", proof_text("[\"" + kProof32 + "\",1]"), ""},
      {"permissions without audio and record",
       "{\"t\":\"auth.ok\",\"v\":1,\"id\":\"m\",\"ts\":1,\"d\":{\"permissions\":{\"control\":true,\"clipboard\":true,"
       "\"file_transfer\":true,\"terminal\":true,\"tunnels\":true,\"print\":true}}}",
       "missing field `audio`"},
      {"kind of another name", "{\"t\":\"auth.challenge\",\"v\":1,\"id\":\"m\",\"ts\":1,\"d\":{\"method\":\"m\",\"kind\":"
                               "\"trust_token\",\"salt\":\"" + kSalt16 + "\",\"params\":[8,1,1],\"nonce\":\"" + kNonce16 + "\"}}",
       ""},
      {"cost beyond 32 bits", "{\"t\":\"auth.challenge\",\"v\":1,\"id\":\"m\",\"ts\":1,\"d\":{\"method\":\"m\",\"kind\":"
                              "\"unattended\",\"salt\":\"" + kSalt16 + "\",\"params\":[4294967296,1,1],\"nonce\":\"" +
                              kNonce16 + "\"}}",
       ""},
  };
  for (const auto& c : cases) {
    auto read = parse(c.text);
    ASSERT_FALSE(read) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(AuthMessages, ProofKindMemberIsIgnoredByTheReader) {
  AuthProofBytes expected;
  expected.fill(7);
  for (const std::string kind : {"\"session_password\"", "\"trust_token\"", "true"}) {
    auto read = parse(proof_text("{\"proof\":\"" + kProof32 + "\",\"kind\":" + kind + "}"));
    ASSERT_TRUE(read) << kind;
    EXPECT_EQ(std::get<AuthMessage::Proof>(read->body).d.proof, expected);
  }
}

}  // namespace
}  // namespace quelto::crypto
