#include "crypto/transcript.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/viewer_crypto.hpp"

namespace quelto::crypto {
namespace {

using testing::to_hex;

TEST(Transcript, AbsorbHashesLengthPrefixedLabelAndValue) {
  HandshakeTranscript t = HandshakeTranscript::initial();
  std::array<std::uint8_t, 32> start{};
  crypto_hash_sha256(start.data(), reinterpret_cast<const std::uint8_t*>("quelto-handshake-v1"), 19);
  ASSERT_EQ(t.value, start);

  // 32 + 1 + 10 + 4 + 3 = 50 bytes for "session-id" with a three-byte value.
  std::vector<std::uint8_t> expected_input(start.begin(), start.end());
  expected_input.push_back(10);
  for (char c : std::string_view("session-id")) expected_input.push_back(static_cast<std::uint8_t>(c));
  for (const int b : {0, 0, 0, 3, int{'a'}, int{'b'}, int{'c'}}) expected_input.push_back(static_cast<std::uint8_t>(b));
  ASSERT_EQ(expected_input.size(), 50u);
  std::array<std::uint8_t, 32> expected{};
  crypto_hash_sha256(expected.data(), expected_input.data(), expected_input.size());

  transcript_absorb(t, "session-id", std::string_view("abc"));
  EXPECT_EQ(t.value, expected);
}

TEST(Transcript, CapabilityTextSortsAndDropsRepeats) {
  const std::vector<std::string> none;
  EXPECT_EQ(capability_text(none), "");
  const std::vector<std::string> one = {"core.v1"};
  EXPECT_EQ(capability_text(one), "core.v1");
  // Byte order: a prefix sorts first, upper case before lower case.
  const std::vector<std::string> mixed = {"term.v1", "core", "core.v1", "Zeta", "core.v1"};
  EXPECT_EQ(capability_text(mixed), "Zeta,core,core.v1,term.v1");
}

TEST(Transcript, ContextIgnoresCapabilityOrderAndRepeats) {
  auto digest = [](std::vector<std::string> caps) {
    TranscriptContext context = testing::sample_context();
    context.capabilities = std::move(caps);
    HandshakeTranscript t = HandshakeTranscript::initial();
    absorb_handshake_context(context, t);
    return to_hex(t.value);
  };
  EXPECT_EQ(digest({"a", "b"}), digest({"b", "a", "b"}));
  EXPECT_NE(digest({"a", "b"}), digest({"a"}));
  // An empty list and a list of one empty text both give the empty value.
  EXPECT_EQ(digest({}), digest({""}));
}

TEST(Transcript, ContextBindsEveryField) {
  const auto base = testing::sample_context();
  auto digest = [](const TranscriptContext& c) {
    HandshakeTranscript t = HandshakeTranscript::initial();
    absorb_handshake_context(c, t);
    return to_hex(t.value);
  };
  const std::string reference = digest(base);
  std::vector<TranscriptContext> changed(6, base);
  changed[0].protocol_version = 2;
  changed[1].session_id = "s_otra";
  changed[2].viewer_device_id = *parse_device_id("123456780");
  changed[3].host_device_id = *parse_device_id("987654320");
  changed[4].viewer_dtls = "sha-256 AA:BB:CD";
  changed[5].host_dtls = "sha-1 DD:EE:FF";
  for (const auto& c : changed) EXPECT_NE(digest(c), reference);
  // The fingerprints enter in canonical form.
  TranscriptContext recased = base;
  recased.viewer_dtls = "  SHA-256\taa:bb:cc  ";
  EXPECT_EQ(digest(recased), reference);
}

TEST(DtlsFingerprint, Canonical) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  SHA-256 ab:cd:ef  ", "sha-256 AB:CD:EF"},
      {"sha-256     ab:cd", "sha-256 AB:CD"},  // the rest after the first blank is trimmed
      {"sha-256\tab cd", "sha-256 AB CD"},       // white space inside the value stays
      {"sha-256\u00a0ab:cd", "sha-256 AB:CD"},   // Unicode white space counts
      {"sha-256:ab:cd", "SHA-256:AB:CD"},        // no white space: all upper case
      {" \t\r\n", ""},
      {"", ""},
      {"SHA-256 \u00e9x", "sha-256 \u00e9X"},  // only ASCII letters change case
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_dtls_fingerprint(c.in), c.out) << c.in;
}

TEST(DtlsFingerprint, FromSdp) {
  const std::string lf = "v=0\no=- 1 2 IN IP4 127.0.0.1\na=fingerprint:SHA-256 ab:cd:ef\na=setup:actpass\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(*dtls_fingerprint_from_sdp(lf), "sha-256 AB:CD:EF");
  EXPECT_EQ(*dtls_fingerprint_from_sdp(crlf), "sha-256 AB:CD:EF");
  EXPECT_EQ(*dtls_fingerprint_from_sdp("  a=fingerprint:  sha-1   01:02  "), "sha-1 01:02");

  // The first attribute line decides, even when it is malformed and a later one is not.
  auto malformed = dtls_fingerprint_from_sdp("a=fingerprint:sha-256:ab\na=fingerprint:sha-256 ab\n");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().to_string(), "atributo a=fingerprint malformado: sha-256:ab");

  for (std::string_view sdp : {"v=0\nA=FINGERPRINT:sha-256 ab\n", "", "a=fingerprint\n"}) {
    auto missing = dtls_fingerprint_from_sdp(sdp);
    ASSERT_FALSE(missing) << sdp;
    EXPECT_EQ(missing.error().to_string(), "el SDP no tiene a=fingerprint");
  }
}

TEST(DtlsFingerprint, RenegotiationCheck) {
  const std::string first = "v=0\r\na=fingerprint:sha-256 AB:CD\r\n";
  EXPECT_TRUE(check_dtls_fingerprint_unchanged(first, "a=fingerprint:SHA-256 ab:cd\n"));

  auto changed = check_dtls_fingerprint_unchanged(first, "a=fingerprint:sha-256 AB:CE\n");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(),
            "la renegociación cambió el fingerprint DTLS (sha-256 AB:CD → sha-256 AB:CE): el handshake E2EE quedó "
            "atado a un certificado que ya no es el que se usa");

  auto no_first = check_dtls_fingerprint_unchanged("v=0\n", first);
  ASSERT_FALSE(no_first);
  EXPECT_EQ(no_first.error().to_string(), "leyendo el fingerprint del SDP original: el SDP no tiene a=fingerprint");
  auto bad_second = check_dtls_fingerprint_unchanged(first, "a=fingerprint:x\n");
  ASSERT_FALSE(bad_second);
  EXPECT_EQ(bad_second.error().to_string(),
            "leyendo el fingerprint del SDP renegociado: atributo a=fingerprint malformado: x");
}

}  // namespace
}  // namespace quelto::crypto
