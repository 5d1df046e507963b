#include "crypto/trust.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "fixtures.hpp"

namespace quelto::crypto {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

class Trust : public ::testing::Test {
 protected:
  testing::TempDir dir{"quelto-cred"};
  TrustTokenStore store = TrustTokenStore::open(dir.path());
};

TEST_F(Trust, IssuedTokenIsProvableAgainstTheStoredVerifierAfterReopening) {
  log::CaptureSink logs;
  auto token = issue_trust_token(store, "123456789");
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(token->size(), 44u);
  EXPECT_TRUE(token->ends_with("=") && !token->ends_with("=="));
  EXPECT_EQ(base64::decode(*token)->size(), 32u);

  const auto reopened = load_trust_tokens(dir.path());
  EXPECT_EQ(reopened.tokens, store.tokens);
  auto verifier = trust_token_verifier(reopened, "123456789", kNow);
  ASSERT_TRUE(verifier);
  EXPECT_EQ(verifier->kind, CredentialKind::session_password);
  EXPECT_EQ(verifier->params, kTrustTokenKdfParams);
  EXPECT_TRUE(verifier_matches(*verifier, *token));
  EXPECT_FALSE(trust_token_verifier(reopened, "987654321", kNow));

  const std::string file = testing::read_text(dir / "trust.json");
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\{"123456789":\{"phc":"\$argon2id\$v=19\$m=8,t=1,p=1,k=1\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=","expira_ms":0\}\})")))
      << file;
  EXPECT_EQ(testing::permissions_of(dir / "trust.json"), 0600u);
  EXPECT_EQ(logs.text().find(*token), std::string::npos);
}

TEST_F(Trust, ANewTokenReplacesTheViewersPreviousOne) {
  auto first = issue_trust_token(store, "111111111");
  auto second = issue_trust_token(store, "111111111");
  auto other = issue_trust_token(store, "");  // requests without `from` share the empty text
  ASSERT_TRUE(first && second && other);
  EXPECT_NE(*first, *second);
  const auto reopened = TrustTokenStore::open(dir.path());
  EXPECT_EQ(reopened.tokens.size(), 2u);
  auto verifier = trust_token_verifier(reopened, "111111111", kNow);
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier_matches(*verifier, *second));
  EXPECT_FALSE(verifier_matches(*verifier, *first));
  EXPECT_TRUE(verifier_matches(*trust_token_verifier(reopened, "", kNow), *other));
}

TEST_F(Trust, UsableEntries) {
  ASSERT_TRUE(issue_trust_token(store, "v"));
  const std::string phc = store.tokens.at("v").phc;
  const std::string damaged_salt = std::string(phc).replace(phc.find("$", 30) + 1, 2, "%%");
  const std::string damaged_hash = phc.substr(0, phc.size() - 2) + "==";
  struct Case {
    std::string phc;
    std::int64_t expira_ms;
    bool usable;
  };
  const Case cases[] = {
      {phc, 0, true},
      {phc, kNow + 1, true},
      {phc, kNow, false},
      {phc, kNow - 1, false},
      {phc, -1, false},
      {damaged_salt, 0, false},
      {damaged_hash, 0, false},
      {"x", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phc + " " + std::to_string(c.expira_ms));
    store.tokens["v"] = Emitido{c.phc, c.expira_ms};
    EXPECT_EQ(trust_token_verifier(store, "v", kNow).has_value(), c.usable);
  }
}

TEST_F(Trust, LoadingTable) {
  const std::string phc = "$argon2id$v=19$m=8,t=1,p=1,k=1$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Case {
    std::string text;
    std::map<std::string, Emitido, std::less<>> tokens;
  };
  const Case cases[] = {
      {R"({"111111111":["x",0]})", {{"111111111", {"x", 0}}}},
      {R"({"111111111":{"expira_ms":-5,"phc":"x","other":[1]}})", {{"111111111", {"x", -5}}}},
      {R"({"111111111":{"phc":"x","expira_ms":1},"111111111":{"phc":"y","expira_ms":2}})", {{"111111111", {"y", 2}}}},
      {"{\"111111111\":{\"phc\":\"" + phc + "\",\"expira_ms\":0}}", {{"111111111", {phc, 0}}}},
      {R"({"111111111":{"phc":"x"}})", {}},
      {R"({"111111111":{"phc":1,"expira_ms":0}})", {}},
      {R"({"111111111":{"phc":"x","expira_ms":0.5}})", {}},
      {R"({"111111111":{"phc":"x","expira_ms":9223372036854775808}})", {}},
      {R"({"111111111":{"phc":"x","phc":"y","expira_ms":0}})", {}},
      {R"({"111111111":["x",0,1]})", {}},
      {R"([])", {}},
      {R"({"111111111":["x",0]}{})", {}},
      {"\xff", {}},
      {"\xEF\xBB\xBF{\"111111111\":[\"x\",0]}", {}},  // a byte-order mark is no JSON text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_text(dir / "trust.json", c.text);
    EXPECT_EQ(TrustTokenStore::open(dir.path()).tokens, c.tokens);
  }
  EXPECT_FALSE(trust_token_verifier(TrustTokenStore::open(dir.path()), "111111111", kNow));
}

// A file written before viewers were named by their canonical device ID: spellings of one
// viewer become one entry, the one stored under the canonical spelling if there is one,
// else the last in the file; keys that name no viewer any more go.
TEST_F(Trust, AnOlderFileOfMixedSpellingsLoadsOneTokenPerViewer) {
  struct Case {
    std::string text;
    std::map<std::string, Emitido, std::less<>> tokens;
  };
  const Case cases[] = {
      {R"({"123-456-789":["a",0],"123456789":["b",0]," 123456789":["c",0]})", {{"123456789", {"b", 0}}}},
      {R"({"123-456-789":["a",0],"\t123 456 789":["c",1],"987.654.321":["d",0]})",
       {{"123456789", {"c", 1}}, {"987654321", {"d", 0}}}},
      {R"({"":["e",0],"xyz":["f",0],"12345678":["g",0],"1234567890":["h",0]})", {{"", {"e", 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_text(dir / "trust.json", c.text);
    EXPECT_EQ(TrustTokenStore::open(dir.path()).tokens, c.tokens);
  }
  TrustTokenStore merged = TrustTokenStore::open(dir.path());
  save_trust_tokens(merged);
  EXPECT_EQ(testing::read_text(dir / "trust.json"), R"({"":{"phc":"e","expira_ms":0}})");
}

TEST_F(Trust, EveryViewerMetLoadsHoweverManyThereAre) {
  // More values than a message may hold: the file is the agent's own, bounded by its size.
  constexpr int kViewers = 30'000;
  std::string text = "{";
  for (int i = 0; i < kViewers; ++i) text += "\"" + std::to_string(100'000'000 + i) + "\":[\"x\",0],";
  text.back() = '}';
  testing::write_text(dir / "trust.json", text);
  EXPECT_EQ(TrustTokenStore::open(dir.path()).tokens.size(), static_cast<std::size_t>(kViewers));
}

TEST_F(Trust, AFailedSaveIsAWarningAndTheTokenStillComes) {
  std::filesystem::create_directory(dir / "trust.json");
  log::CaptureSink logs;
  auto token = issue_trust_token(store, "v");
  ASSERT_TRUE(token);
  EXPECT_TRUE(verifier_matches(*trust_token_verifier(store, "v", kNow), *token));  // usable for this session
  ASSERT_TRUE(logs.contains("no se pudieron persistir los tokens de confianza"));
  for (const auto& r : logs.records()) {
    if (r.message != "no se pudieron persistir los tokens de confianza") continue;
    EXPECT_EQ(r.level, log::Level::warn);
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_TRUE(r.fields[0].value.starts_with("escribiendo " + (dir / "trust.json").string() + ": "));
  }
}

}  // namespace
}  // namespace quelto::crypto
