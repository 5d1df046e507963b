// The control channel after its frame has been opened: the control message parser, fed
// the plaintext directly. Property: reading the same bytes twice gives the same message.

#include "agent/session/message.hpp"
#include "fuzz.hpp"

using namespace quelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> plaintext(data, size);
  auto message = agent::session::parse_control_message(plaintext);
  auto again = agent::session::parse_control_message(plaintext);
  FUZZ_CHECK(message.has_value() == again.has_value());
  if (message) FUZZ_CHECK(*message == *again);
  return 0;
}
