// The signaling server's messages: the envelope reader, then every payload reader the
// agent has for what the server sends, each run on the payload whatever the type says.
// Property: an envelope that reads writes back to a text that reads as the same envelope.

#include "agent/session/admission.hpp"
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
  (void)signaling::parse_sdp(d);
  (void)signaling::parse_ice_candidate(d);
  (void)signaling::parse_ice_servers(d);
  (void)agent::session::parse_connect_request(d);
  return 0;
}
