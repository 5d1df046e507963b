// Known answers: the RFCs' own vectors for the primitives, and a whole exchange computed by
// an independent script (tests/tools/handshake_vectors.py) for the protocol built on them.

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "crypto/aead.hpp"
#include "crypto/challenge.hpp"
#include "crypto/frame.hpp"
#include "crypto/handshake.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/session_keys.hpp"
#include "platform/files.hpp"
#include "support/viewer_crypto.hpp"

namespace quelto::crypto {
namespace {

using testing::bytes_of;
using testing::from_hex;
using testing::to_hex;

std::vector<std::uint8_t> range(int first, int end) {
  std::vector<std::uint8_t> out;
  for (int b = first; b < end; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// ---- RFC 5869, appendix A, cases 1 to 3 (SHA-256) ----

struct HkdfCase {
  std::vector<std::uint8_t> ikm, salt, info;
  std::string prk, okm;
};

TEST(Rfc5869, HkdfExtractAndExpand) {
  const HkdfCase cases[] = {
      {std::vector<std::uint8_t>(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<std::uint8_t>(22, 0x0b), {}, {}, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const auto prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(prk.span()), c.prk);
    std::vector<std::uint8_t> okm(c.okm.size() / 2);
    hkdf_expand(prk.span(), c.info, okm);
    EXPECT_EQ(to_hex(okm), c.okm);
  }
}

// ---- RFC 7748: section 5.2 (first vector) and the section 6.1 exchange ----

TEST(Rfc7748, X25519) {
  std::array<std::uint8_t, 32> out{};
  ASSERT_EQ(crypto_scalarmult(out.data(), from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4").data(),
                              from_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c").data()),
            0);
  EXPECT_EQ(to_hex(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  const auto alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  crypto_scalarmult_base(out.data(), alice.data());
  EXPECT_EQ(to_hex(out), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  ASSERT_EQ(crypto_scalarmult(out.data(), alice.data(),
                              from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f").data()),
            0);
  EXPECT_EQ(to_hex(out), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// ---- RFC 8439, section 2.8.2, through the wrapper the frames use ----

TEST(Rfc8439, ChaCha20Poly1305SealAndOpen) {
  const auto key = range(0x80, 0xa0);
  const auto nonce = from_hex("070000004041424344454647");
  const auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  const std::string expected_ct =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
      "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
      "6116";
  const std::string expected_tag = "1ae10b594f09e26a7e902ecbd0600691";

  ChaChaPoly aead;
  ASSERT_TRUE(aead.set_key(std::span<const std::uint8_t, 32>(key.data(), 32)));
  const std::span<const std::uint8_t, 12> nonce12(nonce.data(), 12);
  // The plaintext in three uneven parts must encrypt as one message.
  const auto pt = bytes_of(text);
  const std::array<std::span<const std::uint8_t>, 3> parts = {pt.first(1), pt.subspan(1, 64), pt.subspan(65)};
  std::vector<std::uint8_t> ct(pt.size());
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(aead.seal(nonce12, aad, parts, ct.data(), tag));
  EXPECT_EQ(to_hex(ct), expected_ct);
  EXPECT_EQ(to_hex(tag), expected_tag);

  std::vector<std::uint8_t> first(7), rest(pt.size() - 7);
  const std::array<std::span<std::uint8_t>, 2> outs = {std::span(first), std::span(rest)};
  ASSERT_TRUE(aead.open(nonce12, aad, ct, outs, tag));
  EXPECT_EQ(std::string(first.begin(), first.end()) + std::string(rest.begin(), rest.end()), text);

  tag[15] ^= 1;
  EXPECT_FALSE(aead.open(nonce12, aad, ct, outs, tag));
}

// ---- the independent script's exchange ----

class ScriptVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto text = platform::read_file(std::filesystem::path(QUELTO_TEST_DATA) / "handshake" / "vectors.json");
    ASSERT_TRUE(text) << text.error().to_string();
    vectors_ = nlohmann::json::parse(*text);
  }

  static std::vector<std::uint8_t> hex(const char* name) { return from_hex(vectors_[name].get<std::string>()); }
  static std::vector<std::uint8_t> input(const char* name) {
    return from_hex(vectors_["inputs"][name].get<std::string>());
  }

  static TranscriptContext context() {
    const auto& c = vectors_["context"];
    TranscriptContext context;
    context.protocol_version = c["protocol_version"].get<std::uint16_t>();
    context.session_id = c["session_id"].get<std::string>();
    context.viewer_device_id = *parse_device_id(c["viewer_device_id"].get<std::string>());
    context.host_device_id = *parse_device_id(c["host_device_id"].get<std::string>());
    context.viewer_dtls = c["viewer_dtls"].get<std::string>();
    context.host_dtls = c["host_dtls"].get<std::string>();
    context.capabilities = c["capabilities"].get<std::vector<std::string>>();
    return context;
  }

  static inline nlohmann::json vectors_;
};

TEST_F(ScriptVectors, ContextTranscript) {
  HandshakeTranscript transcript = HandshakeTranscript::initial();
  absorb_handshake_context(context(), transcript);
  EXPECT_EQ(to_hex(transcript.value), vectors_["transcript_after_context"]);
}

// The whole exchange with the script's keys and nonces: every message byte for byte, and
// the keys both sides derive.
TEST_F(ScriptVectors, FullExchange) {
  auto agent_seed = input("agent_seed");
  auto viewer_seed = input("viewer_seed");
  auto agent_random = input("agent_ephemeral_secret");
  const auto agent_nonce = input("agent_nonce");
  agent_random.insert(agent_random.end(), agent_nonce.begin(), agent_nonce.end());
  auto viewer_random = input("viewer_ephemeral_secret");
  const auto viewer_nonce = input("viewer_nonce");
  viewer_random.insert(viewer_random.end(), viewer_nonce.begin(), viewer_nonce.end());
  testing::ScriptedRandom agent_source(agent_random), viewer_source(viewer_random);

  HandshakeState agent = HandshakeState::awaiting_init(*DeviceIdentity::from_seed(agent_seed), context(), agent_source);
  testing::ViewerHandshake viewer(*DeviceIdentity::from_seed(viewer_seed), context(), viewer_source);
  ASSERT_EQ(viewer.init_json(), vectors_["init_json"]);

  auto reply = handle_handshake_message(agent, bytes_of(vectors_["init_json"].get<std::string>()));
  ASSERT_TRUE(reply) << reply.error().to_string();
  const std::string reply_json = write_handshake_reply(std::get<HandshakeReply>(*reply));
  EXPECT_EQ(reply_json, vectors_["reply_json"]);

  ASSERT_TRUE(viewer.take_reply(reply_json));
  EXPECT_EQ(viewer.confirm_json(), vectors_["confirm_json"]);
  EXPECT_EQ(to_hex(viewer.transcript().value), vectors_["transcript_final"]);

  auto done = handle_handshake_message(agent, bytes_of(vectors_["confirm_json"].get<std::string>()));
  ASSERT_TRUE(done) << done.error().to_string();
  auto& completion = std::get<HandshakeCompletion>(*done);
  EXPECT_EQ(write_handshake_done(completion.done), vectors_["done_json"]);
  const HandshakeOutcome& outcome = completion.outcome;
  EXPECT_EQ(to_hex(outcome.root_key.span()), vectors_["root_key"]);
  EXPECT_EQ(to_hex(outcome.viewer_confirmation_key.span()), vectors_["viewer_confirmation_key"]);
  EXPECT_EQ(to_hex(outcome.host_confirmation_key.span()), vectors_["host_confirmation_key"]);
  EXPECT_EQ(outcome.sas, vectors_["sas"].get<std::uint64_t>());
  EXPECT_EQ(outcome.role, kHostRole);
  EXPECT_EQ(to_hex(outcome.viewer_static_key), to_hex(viewer.static_key()));
  EXPECT_TRUE(viewer.take_done(write_handshake_done(completion.done)));
}

Direction direction_named(const std::string& label) {
  return label == "host->viewer" ? Direction::host_to_viewer : Direction::viewer_to_host;
}

ChannelKind channel_named(const std::string& name) {
  if (name == "control") return ChannelKind::control;
  if (name == "input") return ChannelKind::input;
  return ChannelKind::bulk;
}

TEST_F(ScriptVectors, ChannelKeys) {
  const auto root = hex("root_key");
  const std::span<const std::uint8_t, 32> root32(root.data(), 32);
  for (const auto& v : vectors_["channel_keys"]) {
    const auto key = derive_channel_key(root32, direction_named(v["direction"]), channel_named(v["channel"]),
                                        v["epoch"].get<std::uint32_t>());
    EXPECT_EQ(to_hex(key.span()), v["key"]) << v.dump();
  }
}

TEST_F(ScriptVectors, SealedFrames) {
  const auto root = hex("root_key");
  const std::span<const std::uint8_t, 32> root32(root.data(), 32);
  for (const auto& v : vectors_["frames"]) {
    const auto payload = from_hex(v["payload"].get<std::string>());
    const auto kind = v["kind"].get<int>() == 1 ? PayloadKind::json : PayloadKind::binary;
    DirectionState send(direction_named(v["direction"]), root32, channel_named(v["channel"]));
    DirectionState receive(direction_named(v["direction"]), root32, channel_named(v["channel"]));
    set_position_for_testing(send, v["epoch"], v["sequence"]);
    set_position_for_testing(receive, v["epoch"], v["sequence"]);

    std::vector<std::uint8_t> frame;
    if (kind == PayloadKind::binary) {
      const auto view = split_binary_message(payload);
      ASSERT_TRUE(view);
      auto sealed = seal_binary_message(send, view->header, view->raw);
      ASSERT_TRUE(sealed);
      frame = *sealed;
    } else {
      auto sealed = seal_frame(send, kind, payload);
      ASSERT_TRUE(sealed);
      frame = *sealed;
    }
    EXPECT_EQ(to_hex(frame), v["frame"]);

    auto opened = open_frame(receive, from_hex(v["frame"].get<std::string>()));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->kind_byte, v["kind"].get<int>());
    EXPECT_EQ(to_hex(opened->payload), v["payload"]);
  }
}

TEST_F(ScriptVectors, AuthBindingAndProofs) {
  const auto root = hex("root_key");
  const auto binding = auth_binding(std::span<const std::uint8_t, 32>(root.data(), 32));
  EXPECT_EQ(to_hex(binding.span()), vectors_["auth_binding"]);
  const auto key = hex("proof_key");
  AuthChallenge challenge;
  std::ranges::copy(hex("proof_nonce"), challenge.nonce.begin());
  for (const auto& v : vectors_["proofs"]) {
    challenge.kind = static_cast<CredentialKind>(v["kind_byte"].get<int>() - 1);
    const auto proof = compute_auth_proof(std::span<const std::uint8_t, 32>(key.data(), 32), challenge, binding.span());
    EXPECT_EQ(to_hex(proof), v["proof"]);
  }
}

}  // namespace
}  // namespace quelto::crypto
