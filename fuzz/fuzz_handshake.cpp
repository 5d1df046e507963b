// The key exchange as a viewer that has not proved anything drives it. Input: one byte
// choosing the stage, then the message.
//   0: the message as the first one (hs_init);
//   1: a valid hs_init first, then the message as hs_confirm;
//   2: a whole valid exchange first, then the message (every later message is refused).
// Properties: a refused message finishes the exchange; only the confirm that the
// viewer's own keys make completes it.

#include <variant>

#include "crypto/handshake.hpp"
#include "fuzz.hpp"
#include "scripted.hpp"
#include "support/viewer_crypto.hpp"

using namespace quelto;
using namespace quelto::crypto;
using namespace quelto::crypto::testing;
using quelto::fuzz::counting;
using quelto::fuzz::identity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t stage = in.byte() % 3;
  const auto message = in.rest();

  const TranscriptContext context = sample_context();
  ScriptedRandom host_random(counting(0x40, 48));
  HandshakeState host = HandshakeState::awaiting_init(identity(7), context, host_random);

  if (stage == 0) {
    auto step = handle_handshake_message(host, message);
    if (step) {
      FUZZ_CHECK(std::holds_alternative<HandshakeReply>(*step));
      FUZZ_CHECK(host.stage() == HandshakeState::Stage::awaiting_confirm);
    } else {
      FUZZ_CHECK(host.stage() == HandshakeState::Stage::finished);
    }
    return 0;
  }

  ScriptedRandom viewer_random(counting(0x80, 48));
  ViewerHandshake viewer(identity(9), context, viewer_random);
  auto reply = handle_handshake_message(host, bytes_of(viewer.init_json()));
  FUZZ_CHECK(reply.has_value() && std::holds_alternative<HandshakeReply>(*reply));
  FUZZ_CHECK(viewer.take_reply(write_handshake_reply(std::get<HandshakeReply>(*reply))).has_value());
  const std::string real_confirm = viewer.confirm_json();

  if (stage == 2) {
    auto done = handle_handshake_message(host, bytes_of(real_confirm));
    FUZZ_CHECK(done.has_value() && std::holds_alternative<HandshakeCompletion>(*done));
    FUZZ_CHECK(!handle_handshake_message(host, message).has_value());
    FUZZ_CHECK(host.stage() == HandshakeState::Stage::finished);
    return 0;
  }

  auto step = handle_handshake_message(host, message);
  FUZZ_CHECK(host.stage() == HandshakeState::Stage::finished);
  if (step) {
    FUZZ_CHECK(std::holds_alternative<HandshakeCompletion>(*step));
    // Whatever its spelling, it carries the viewer's own signature and confirmation.
    const auto& completion = std::get<HandshakeCompletion>(*step);
    FUZZ_CHECK(viewer.take_done(write_handshake_done(completion.done)).has_value());
  }
  return 0;
}
