#include "crypto/verifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "common/json.hpp"
#include "fixtures.hpp"

namespace quelto::crypto {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Salt salt_of(std::string_view hex) {
  const auto bytes = from_hex(hex);
  return Salt(std::span<const std::uint8_t, kSaltBytes>(bytes.data(), kSaltBytes));
}

const Salt kSalt = salt_of("000102030405060708090a0b0c0d0e0f");

json::Value test_data(std::string_view name) {
  auto doc = json::parse_value(testing::read_text(std::filesystem::path(QUELTO_TEST_DATA) / "credentials" / name));
  EXPECT_TRUE(doc) << name;
  return doc ? std::move(*doc) : json::Value::array();
}

// Each row through `derive_key`; gives the costs it covered.
std::vector<KdfParams> check_known_answers(const json::Value& rows) {
  std::vector<KdfParams> covered;
  for (const auto& v : rows) {
    const std::string credential = v["credential"];
    const KdfParams params{v["m_cost"].get<std::uint32_t>(), v["t_cost"].get<std::uint32_t>(), v["p_cost"].get<std::uint32_t>()};
    const Salt salt = salt_of(v["salt"].get<std::string>());
    SCOPED_TRACE(credential + " m=" + std::to_string(params.m_cost) + " t=" + std::to_string(params.t_cost) +
                 " p=" + std::to_string(params.p_cost));
    auto hash = derive_key(credential, salt.span(), params);
    EXPECT_TRUE(hash) << (hash ? "" : hash.error().debug());
    if (!hash) continue;
    EXPECT_EQ(std::vector<std::uint8_t>(hash->span().begin(), hash->span().end()), from_hex(v["hash"].get<std::string>()));
    covered.push_back(params);
  }
  return covered;
}

// One lane: known answers of argon2-cffi (tests/tools/credentials_vectors.py), for both cost
// sets. The two with the credential costs and one of the lanes file are the only 64 MiB
// derivations of the test suite.
TEST(Argon2id, MatchesAnIndependentImplementation) {
  const auto covered = check_known_answers(test_data("argon2id.json"));
  ASSERT_GE(covered.size(), 6u);
  EXPECT_TRUE(std::ranges::count(covered, kCredentialKdfParams) > 0 && std::ranges::count(covered, kTrustTokenKdfParams) > 0)
      << "both cost sets must be covered";
}

// Several lanes: Go's own Argon2 (the file's "source" says which), which shares no code with
// the C libraries; odd lane counts and memory that is not a multiple of 4 × lanes included.
TEST(Argon2id, AnyLaneCountMatchesAnIndependentImplementation) {
  const auto doc = test_data("argon2id_lanes.json");
  ASSERT_TRUE(doc.contains("source") && doc.contains("vectors"));
  const auto covered = check_known_answers(doc["vectors"]);
  ASSERT_GE(covered.size(), 7u);
  for (const std::uint32_t lanes : {2U, 3U, 4U, 5U}) {
    EXPECT_TRUE(std::ranges::any_of(covered, [&](const KdfParams& p) { return p.p_cost == lanes; })) << lanes;
  }
  EXPECT_TRUE(std::ranges::any_of(covered, [](const KdfParams& p) { return p.m_cost % (4 * p.p_cost) != 0; }));
}

TEST(HashCredential, KeepsKindCostsSaltAndHashesTheTextAsGiven) {
  // A session password is hashed with its hyphens: the 9 symbols alone give another hash
  // (both values from argon2-cffi).
  auto with_hyphens = hash_credential("k7m-2xq-9vd", CredentialKind::session_password, kTrustTokenKdfParams, kSalt.span());
  auto symbols_only = hash_credential("k7m2xq9vd", CredentialKind::session_password, kTrustTokenKdfParams, kSalt.span());
  ASSERT_TRUE(with_hyphens && symbols_only);
  EXPECT_EQ(with_hyphens->kind, CredentialKind::session_password);
  EXPECT_EQ(with_hyphens->params, kTrustTokenKdfParams);
  EXPECT_EQ(with_hyphens->salt, kSalt);
  EXPECT_EQ(from_hex("8cffc1c8880414274e7e571b8f2b6264e46509f30ab29baeb070efcdd0bb3b4b"),
            std::vector<std::uint8_t>(with_hyphens->hash.span().begin(), with_hyphens->hash.span().end()));
  EXPECT_NE(with_hyphens->hash, symbols_only->hash);
  EXPECT_TRUE(verifier_matches(*with_hyphens, "k7m-2xq-9vd"));
  EXPECT_FALSE(verifier_matches(*with_hyphens, "K7M-2XQ-9VD"));
}

TEST(HashCredential, PolicyAndCostFailures) {
  const std::string accented16 = "ñññññññññññññññá";  // 16 characters, 32 bytes
  const std::string accented15 = "ááááááááááááááá";   // 15 characters, 30 bytes
  struct Case {
    std::string credential;
    CredentialKind kind;
    KdfParams params;
    std::optional<CryptoError> error;  // nullopt: accepted
  };
  const auto empty = CryptoError::weak_credential("la credencial está vacía");
  const auto too_short = CryptoError::weak_credential("el acceso desatendido necesita al menos 16 caracteres");
  const auto kdf = CryptoError::of(CryptoError::Kind::KdfFailure);
  const KdfParams light = kTrustTokenKdfParams;
  const Case cases[] = {
      {"", CredentialKind::session_password, light, empty},
      {"", CredentialKind::one_time_code, light, empty},
      {"", CredentialKind::unattended, light, empty},  // empty wins over the length rule
      {"x", CredentialKind::session_password, light, std::nullopt},
      {"x", CredentialKind::one_time_code, light, std::nullopt},
      {"0123456789abcde", CredentialKind::unattended, light, too_short},
      {"0123456789abcdef", CredentialKind::unattended, light, std::nullopt},
      {accented15, CredentialKind::unattended, light, too_short},
      {accented16, CredentialKind::unattended, light, std::nullopt},
      {"x", CredentialKind::session_password, {8, 1, 0}, kdf},
      {"x", CredentialKind::session_password, {8, 0, 1}, kdf},
      {"x", CredentialKind::session_password, {7, 1, 1}, kdf},
      {"x", CredentialKind::session_password, {8, 1, 2}, kdf},   // m below 8 × p
      {"x", CredentialKind::session_password, {15, 1, 2}, kdf},
      {"x", CredentialKind::session_password, {16, 1, 2}, std::nullopt},
      {"x", CredentialKind::session_password, {23, 1, 3}, kdf},
      {"x", CredentialKind::session_password, {24, 2, 3}, std::nullopt},
      {"0123456789abcdef", CredentialKind::unattended, {64, 1, 8}, std::nullopt},
      {"x", CredentialKind::session_password, {8 * ((1u << 24) - 1) - 1, 1, (1u << 24) - 1}, kdf},  // most lanes
      {"x", CredentialKind::session_password, {0xFFFFFFFFu, 1, 1u << 24}, kdf},  // one lane too many
      {"x", CredentialKind::session_password, {8, 1, 1u << 24}, kdf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential + " " + std::string(credential_kind_text(c.kind)));
    auto v = hash_credential(c.credential, c.kind, c.params, kSalt.span());
    if (c.error) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().debug(), c.error->debug());  // texts compared by content, not address
    } else {
      ASSERT_TRUE(v) << v.error().debug();
      EXPECT_TRUE(verifier_matches(*v, c.credential));
    }
  }
  EXPECT_EQ(too_short.display(), "la credencial no cumple la política: el acceso desatendido necesita al menos 16 caracteres");
}

constexpr std::string_view kText =
    "$argon2id$v=19$m=65536,t=3,p=1,k=2$AAECAwQFBgcICQoLDA0ODw==$AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

Verifier sample_verifier(KdfParams params) {
  Verifier v{CredentialKind::unattended, params, kSalt, {}};
  for (std::size_t i = 0; i < kHashBytes; ++i) v.hash[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(VerifierText, EncodesAndRoundTrips) {
  const Verifier credential = sample_verifier(kCredentialKdfParams);
  EXPECT_EQ(encode_phc(credential), kText);
  EXPECT_EQ(encode_phc(credential).size(), 104u);

  const Verifier token = sample_verifier(kTrustTokenKdfParams);
  EXPECT_EQ(encode_phc(token).size(), 100u);

  for (const auto kind : {CredentialKind::session_password, CredentialKind::unattended, CredentialKind::one_time_code}) {
    Verifier v = sample_verifier(kCredentialKdfParams);
    v.kind = kind;
    auto back = parse_phc(encode_phc(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
}

TEST(VerifierText, ParsingTable) {
  const std::string salt = "AAECAwQFBgcICQoLDA0ODw==";
  const std::string hash = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const auto text = [&](std::string_view params, std::string_view s = {}, std::string_view h = {}) {
    return "$argon2id$v=19$" + std::string(params) + "$" + std::string(s.empty() ? salt : s) + "$" +
           std::string(h.empty() ? hash : h);
  };
  const auto phc = CryptoError::invalid_encoding("verificador PHC");
  struct Case {
    std::string text;
    std::optional<CryptoError> error;
    KdfParams params{65536, 3, 1};
    CredentialKind kind = CredentialKind::unattended;
  };
  const Case cases[] = {
      {std::string(kText), std::nullopt},
      {std::string(kText) + "$", phc},                                           // seven pieces
      {std::string(kText.substr(0, kText.rfind('$'))), phc},                    // five pieces
      {"ignored" + std::string(kText), std::nullopt},                           // text before the first "$"
      {"$argon2i$v=19$m=65536,t=3,p=1,k=2$" + salt + "$" + hash, phc},
      {"$argon2id$v=16$m=65536,t=3,p=1,k=2$" + salt + "$" + hash, phc},
      {text("k=2,p=1,t=3,m=65536"), std::nullopt},                              // any order
      {text("m=+65536,t=3,p=1,k=+2"), std::nullopt},                            // leading plus
      {text("m=00065536,t=3,p=1,k=2"), std::nullopt},
      {text("m=1,t=3,p=1,k=2,m=65536"), std::nullopt},                          // the later value wins
      {text("m=0,t=0,p=0,k=2"), std::nullopt, {0, 0, 0}},                       // costs are not checked
      {text("m=4294967295,t=3,p=1,k=2"), std::nullopt, {4294967295u, 3, 1}},
      {text("m=4294967296,t=3,p=1,k=2"), phc},
      {text("m=65536,t=3,p=1"), phc},                                           // missing k
      {text("m=65536,t=3,p=1,k=1"), std::nullopt, {65536, 3, 1}, CredentialKind::session_password},
      {text("m=65536,t=3,p=1,k=3"), std::nullopt, {65536, 3, 1}, CredentialKind::one_time_code},
      {text("m=65536,t=3,p=1,k=0"), phc},
      {text("m=65536,t=3,p=1,k=4"), phc},
      {text("m65536,t=3,p=1,k=2"), phc},                                        // item without "="
      {text("m=,t=3,p=1,k=2"), phc},
      {text("m=+,t=3,p=1,k=2"), phc},
      {text("m=-1,t=3,p=1,k=2"), phc},
      {text("m=1 ,t=3,p=1,k=2"), phc},
      {text("mm=1,m=65536,t=3,p=1,k=2"), phc},
      {text("x=1,m=65536,t=3,p=1,k=2"), phc},
      {text(""), phc},
      {text("m=65536,t=3,p=1,k=2,"), phc},
      {text("m=65536,t=3,p=1,k=2", "AAECAwQFBgcICQoLDA0ODw"), CryptoError::invalid_encoding("salt")},  // unpadded
      {text("m=65536,t=3,p=1,k=2", "AAECAwQFBgcICQoLDA0ODx=="), CryptoError::invalid_encoding("salt")},  // leftover bits
      {text("m=65536,t=3,p=1,k=2", "AAAAAAAAAAAAAAAAAAAA"), CryptoError::invalid_length("salt", 16, 15)},
      {text("m=65536,t=3,p=1,k=2", salt, "AAAA AAA"), CryptoError::invalid_encoding("verificador")},
      {text("m=65536,t=3,p=1,k=2", salt, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="),
       CryptoError::invalid_length("verificador", 32, 31)},
      // The order of the reports: salt before hash, both before a missing parameter.
      {text("m=65536,t=3,p=1", "%%%%", "%%%%"), CryptoError::invalid_encoding("salt")},
      {text("m=65536,t=3,p=1", salt, "%%%%"), CryptoError::invalid_encoding("verificador")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_phc(c.text);
    if (c.error) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().debug(), c.error->debug());
    } else {
      ASSERT_TRUE(v) << v.error().debug();
      EXPECT_EQ(v->params, c.params);
      EXPECT_EQ(v->kind, c.kind);
      EXPECT_EQ(v->salt, kSalt);
    }
  }
}

// Gives the bytes 0, 1, 2, ... so each symbol position is predictable.
class CountingRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

TEST(Generators, CodesUseTheLowBitsOfEachByteOverTheCrockfordAlphabet) {
  CountingRandom counting;
  EXPECT_EQ(random_code(32, false, counting), "0123456789abcdefghjkmnpqrstvwxyz");
  EXPECT_EQ(random_code(32, true, counting), "0123456789ABCDEFGHJKMNPQRSTVWXYZ");  // bytes 32..63: same symbols

  const std::regex password("[0-9a-hjkmnp-tv-z]{3}-[0-9a-hjkmnp-tv-z]{3}-[0-9a-hjkmnp-tv-z]{3}");
  const std::regex code("[0-9A-HJKMNP-TV-Z]{3}-[0-9A-HJKMNP-TV-Z]{3}");
  std::set<std::string> passwords;
  for (int i = 0; i < 50; ++i) {
    const std::string p = generate_session_password();
    const std::string c = generate_one_time_code();
    EXPECT_TRUE(std::regex_match(p, password)) << p;
    EXPECT_TRUE(std::regex_match(c, code)) << c;
    passwords.insert(p);
  }
  EXPECT_GT(passwords.size(), 45u);
  EXPECT_NE(random_salt(), random_salt());
}

TEST(Generators, OneTimeCodeNormalisation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"7K3-M9Q", "7k3m9q"},  {"7k3m9q", "7k3m9q"},   {"7k3 m9q", "7k3m9q"}, {" 7K3\t-M9Q\n", "7k3m9q"},
      {"O1L-I0o", "011100"},  {"uU", "uu"},           {"ñ7k3-m9qé", "7k3m9q"}, {"", ""},
      {"--", ""},
  };
  for (const auto& [typed, normal] : cases) EXPECT_EQ(normalize_one_time_code(typed), normal) << typed;
  // Generated codes survive normalisation symbol for symbol.
  const std::string code = generate_one_time_code();
  std::string expected;
  for (char c : code) {
    if (c != '-') expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(normalize_one_time_code(code), expected);
}

TEST(CredentialKindText, NamesAndBytes) {
  EXPECT_EQ(kind_byte(CredentialKind::session_password), 1);
  EXPECT_EQ(kind_byte(CredentialKind::one_time_code), 3);
  for (const auto kind : {CredentialKind::session_password, CredentialKind::unattended, CredentialKind::one_time_code}) {
    EXPECT_EQ(parse_credential_kind(credential_kind_text(kind)), kind);
  }
  EXPECT_EQ(parse_credential_kind("trust_token"), std::nullopt);
}

}  // namespace
}  // namespace quelto::crypto
