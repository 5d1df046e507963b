// The credential challenge, as the viewer answers it. Input: one byte choosing the mode,
// then a JSON text.
//   0: the text given to the auth message reader; property: what reads writes back to a
//      text that reads and writes the same again;
//   1: the text sealed on the viewer's control channel and judged as its answer to a
//      challenge, so the fuzzer reaches the proof check without breaking the cipher.
//      Property: only the proof made with the credential is accepted, and every judged
//      answer other than an ignored one is answered with a frame the viewer can open.
// Everything random is scripted, so a seed can carry the one valid proof (the first run
// with QUELTO_FUZZ_SEED_OUT=<file> writes it there).

#include <cstdlib>
#include <fstream>
#include <variant>

#include "common/base64.hpp"
#include "crypto/auth_messages.hpp"
#include "crypto/challenge.hpp"
#include "crypto/handshake.hpp"
#include "crypto/trust.hpp"
#include "fuzz.hpp"
#include "scripted.hpp"
#include "support/viewer_crypto.hpp"

using namespace quelto;
using namespace quelto::crypto;
using namespace quelto::crypto::testing;
using quelto::fuzz::counting;
using quelto::fuzz::identity;

namespace {

constexpr std::string_view kCredential = "k7m-2xq-9vd";
constexpr std::string_view kVisor = "555000111";
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr KdfParams kLight{8, 1, 1};
const MessageStamp kStamp{"m_abcdefghij", kNow};

Verifier verifier_of(std::string_view credential, std::uint8_t salt_byte) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  salt.fill(salt_byte);
  return *hash_credential(credential, CredentialKind::session_password, kLight, salt);
}

struct Session {
  SessionCrypto agent;
  ChannelCipher viewer;
  PendingChallenge pending;
  ReceivedChallenge received;
};

// One session after its key exchange with the challenge sent, the same bytes every time.
Session challenged_session(const Verifier& verifier, const Verifier* token) {
  const TranscriptContext context = sample_context();
  ScriptedRandom host_random(counting(0x40, 48));
  HandshakeState host = HandshakeState::awaiting_init(identity(7), context, host_random);
  ScriptedRandom viewer_random(counting(0x80, 48));
  ViewerHandshake viewer(identity(9), context, viewer_random);
  auto reply = handle_handshake_message(host, bytes_of(viewer.init_json()));
  FUZZ_CHECK(reply && viewer.take_reply(write_handshake_reply(std::get<HandshakeReply>(*reply))));
  auto done = handle_handshake_message(host, bytes_of(viewer.confirm_json()));
  FUZZ_CHECK(done.has_value());
  auto agent = new_session_crypto(std::get<HandshakeCompletion>(*done).outcome);
  auto viewer_crypto = new_session_crypto(viewer.outcome());
  auto viewer_control = take_channel(viewer_crypto, ChannelKind::control);
  FUZZ_CHECK(viewer_control.has_value());

  ScriptedRandom challenge_random(counting(0xC0, 64));
  auto pending = send_auth_challenge(agent, verifier, AccessMode::attended, permissions_for(AccessMode::attended, false),
                                     token, kStamp, challenge_random);
  FUZZ_CHECK(pending.has_value());
  auto received = open_auth_challenge(viewer_control->receive, pending->frame);
  FUZZ_CHECK(received.has_value());
  return Session{std::move(agent), std::move(*viewer_control), std::move(*pending), std::move(*received)};
}

std::string valid_proof_text(const Session& s) {
  const auto& c = s.received.challenge;
  const auto binding = auth_binding(s.agent.root_key());
  const auto proof = viewer_proof(kCredential, c.salt, c.params, c.nonce, kind_byte(c.kind), binding.span());
  return R"({"t":"auth.proof","v":1,"id":"m_visor00001","ts":1,"d":{"proof":")" + base64::encode(proof) + R"("}})";
}

struct Fixture {
  fuzz::ScratchDir dir{"auth"};
  Verifier session = verifier_of(kCredential, 0x11);
  Verifier token = verifier_of("token-del-visor", 0x22);
  TrustTokenStore trust = [this] {
    TrustTokenStore store = TrustTokenStore::open(dir.path());
    store.tokens[std::string(kVisor)] = Emitido{encode_phc(token), 0};
    return store;
  }();
  // One session for every run (a key exchange per run would cost most of the time): the
  // viewer's sealing and the agent's opening move on together, one frame per run.
  Session s = challenged_session(session, &token);
  AuthProofBytes proof{};  // the one valid proof
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_message(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return;
  auto message = parse_auth_message(*value);
  if (!message) return;
  auto written = write_auth_message(*message);
  FUZZ_CHECK(written.has_value());
  auto reread_value = json::parse_value(*written);
  FUZZ_CHECK(reread_value.has_value());
  auto reread = parse_auth_message(*reread_value);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(reread->tag() == message->tag());
  auto rewritten = write_auth_message(*reread);
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
}

void judge_answer(std::string_view text) {
  Fixture& f = fixture();
  const auto frame = seal_json(f.s.viewer.send, text);
  ScriptedRandom random(counting(0x10, 256));
  auto outcome = verify_auth_proof(f.s.pending, frame, f.session, 3, f.trust, kVisor, kStamp, random);
  if (!outcome) {
    // The viewer's own frame always opens: only a text that is not JSON fails.
    FUZZ_CHECK(!json::parse_value(text).has_value());
    return;
  }
  if (auto* accepted = std::get_if<ProofAccepted>(&*outcome)) {
    auto value = json::parse_value(text);
    auto message = value ? parse_auth_message(*value) : Result<AuthMessage>(fail("no se lee"));
    FUZZ_CHECK(message.has_value() && std::holds_alternative<AuthMessage::Proof>(message->body));
    FUZZ_CHECK(std::get<AuthMessage::Proof>(message->body).d.proof == f.proof);
    FUZZ_CHECK(open_reply(f.s.viewer.receive, accepted->frame).has_value());
  } else if (auto* rejected = std::get_if<ProofRejected>(&*outcome)) {
    FUZZ_CHECK(rejected->attempts_left < 3);
    FUZZ_CHECK(open_reply(f.s.viewer.receive, rejected->frame).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fixture& f = fixture();
  const auto& c = f.s.received.challenge;
  f.proof = viewer_proof(kCredential, c.salt, c.params, c.nonce, kind_byte(c.kind), auth_binding(f.s.agent.root_key()).span());
  if (const char* out = std::getenv("QUELTO_FUZZ_SEED_OUT")) std::ofstream(out, std::ios::binary) << '\x01' << valid_proof_text(f.s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (in.byte() % 2 == 0) {
    read_message(in.rest_text());
  } else {
    judge_answer(in.rest_text());
  }
  return 0;
}
