// The signaling server's messages: the envelope reader, then every payload reader the
// agent has for what the server sends, each run on the payload whatever the type says.
// Properties: an envelope that reads writes back to a text that reads as the same
// envelope; a sender's device ID that reads writes back to the same ID.

#include "agent/rtc/sdp.hpp"
#include "agent/session/admission.hpp"
#include "crypto/identity.hpp"
#include "crypto/transcript.hpp"
#include "fuzz.hpp"
#include "signaling/envelope.hpp"
#include "signaling/messages.hpp"

using namespace quelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto envelope = signaling::parse_envelope(fuzz::text_of(data, size));
  if (!envelope) return 0;

  auto text = signaling::envelope_text(*envelope);
  FUZZ_CHECK(text.has_value());  // read text is UTF-8, so it always writes
  auto again = signaling::parse_envelope(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *envelope);

  const json::Value& d = envelope->d;
  (void)signaling::parse_server_hello(d);
  (void)signaling::parse_register_ok(d);
  (void)signaling::parse_error_payload(d);
  if (auto answer = signaling::parse_sdp(d)) {
    (void)agent::rtc::sdp::peer_message_limit(answer->sdp);
    (void)crypto::dtls_fingerprint_from_sdp(answer->sdp);
  }
  (void)signaling::parse_ice_candidate(d);
  (void)signaling::parse_ice_servers(d);
  (void)agent::session::parse_connect_request(d);
  // The sender of a session's messages is compared as a device ID.
  if (envelope->from) {
    if (auto id = crypto::parse_device_id(*envelope->from)) {
      auto again = crypto::parse_device_id(crypto::device_id_to_string(*id));
      FUZZ_CHECK(again.has_value() && *again == *id);
    }
  }
  return 0;
}
