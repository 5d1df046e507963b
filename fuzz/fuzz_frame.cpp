// Sealed frames. Input: one byte choosing the mode, then
//   0: a frame from outside, opened with a fixed key (twice: the second open must fail
//      unless the first did);
//   1: a payload sealed and opened again. Properties: it opens to the same kind and bytes;
//      a frame with any one bit flipped is refused; the same frame opened twice is refused
//      the second time; a sender a few epochs ahead is followed up to 64 epochs, no more;
//   2: a binary message sealed from the header and raw bytes the input splits into, which
//      opens and splits back into the same two;
//   3: an opened binary payload given to the binary message reader; its header to the
//      JSON reader.

#include <array>
#include <vector>

#include "common/json.hpp"
#include "crypto/frame.hpp"
#include "fuzz.hpp"

using namespace quelto;
using namespace quelto::crypto;

namespace {

constexpr std::array<std::uint8_t, 32> kRoot = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

DirectionState viewer_to_host() { return DirectionState(Direction::viewer_to_host, kRoot, ChannelKind::control); }

void open_outside(std::span<const std::uint8_t> frame) {
  DirectionState receive = viewer_to_host();
  const bool first = open_frame(receive, frame).has_value();
  const bool second = open_frame(receive, frame).has_value();
  FUZZ_CHECK(!(first && second));
}

void round_trip(fuzz::Input& in) {
  const std::uint8_t kind_byte = in.byte();
  const std::uint32_t flip = in.u32();
  const std::uint8_t epoch_lead = in.byte() % 70;
  const PayloadKind kind = (kind_byte & 1) ? PayloadKind::binary : PayloadKind::json;
  const auto payload = in.rest();

  DirectionState send = viewer_to_host();
  if (epoch_lead > 0) set_position_for_testing(send, epoch_lead, 0);
  auto frame = seal_frame(send, kind, payload);
  FUZZ_CHECK(frame.has_value());
  FUZZ_CHECK(frame->size() == payload.size() + kFrameOverhead);

  DirectionState receive = viewer_to_host();
  auto opened = open_frame(receive, *frame);
  if (epoch_lead > kMaxEpochLead) {
    FUZZ_CHECK(!opened.has_value());
    return;
  }
  FUZZ_CHECK(opened.has_value());
  FUZZ_CHECK(opened->kind_byte == static_cast<std::uint8_t>(kind));
  FUZZ_CHECK(std::ranges::equal(opened->payload, payload));
  FUZZ_CHECK(!open_frame(receive, *frame).has_value());  // a replay

  // The next frame still opens after a refused replay.
  auto next = seal_frame(send, kind, payload);
  FUZZ_CHECK(next.has_value());
  FUZZ_CHECK(open_frame(receive, *next).has_value());

  std::vector<std::uint8_t> flipped = *frame;
  flipped[(flip >> 3) % flipped.size()] ^= static_cast<std::uint8_t>(1u << (flip & 7));
  DirectionState fresh = viewer_to_host();
  FUZZ_CHECK(!open_frame(fresh, flipped).has_value());
}

void binary_round_trip(fuzz::Input& in) {
  const std::uint32_t cut = in.u32();
  const auto bytes = in.rest();
  const std::size_t header_size = bytes.empty() ? 0 : cut % (bytes.size() + 1);
  const std::string_view header = fuzz::text_of(bytes.data(), header_size);
  const auto raw = bytes.subspan(header_size);

  DirectionState send = viewer_to_host();
  auto frame = seal_binary_message(send, header, raw);
  if (header.size() > kMaxBinaryHeaderBytes) {
    FUZZ_CHECK(!frame.has_value());
    return;
  }
  FUZZ_CHECK(frame.has_value());
  DirectionState receive = viewer_to_host();
  auto opened = open_frame(receive, *frame);
  FUZZ_CHECK(opened.has_value() && opened->is_binary());
  auto split = split_binary_message(opened->payload);
  FUZZ_CHECK(split.has_value());
  FUZZ_CHECK(split->header == header);
  FUZZ_CHECK(std::ranges::equal(split->raw, raw));
}

void read_binary(std::span<const std::uint8_t> payload) {
  auto split = split_binary_message(payload);
  if (!split) {
    FUZZ_CHECK(payload.size() < 2 || payload.size() - 2 < ((std::size_t{payload[0]} << 8) | payload[1]));
    return;
  }
  FUZZ_CHECK(2 + split->header.size() + split->raw.size() == payload.size());
  (void)json::parse(split->header, {.max_depth = 128});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 4) {
    case 0: open_outside(in.rest()); break;
    case 1: round_trip(in); break;
    case 2: binary_round_trip(in); break;
    default: read_binary(in.rest()); break;
  }
  return 0;
}
