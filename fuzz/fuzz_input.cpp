// The input channel after its frame has been opened: the input batch reader, fed the
// plaintext directly. Property: a batch that reads has the events its "events" array
// lists, one per element.

#include "agent/input/batch.hpp"
#include "common/json.hpp"
#include "fuzz.hpp"

using namespace quelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto batch = agent::input::read_input_batch(std::span<const std::uint8_t>(data, size));
  if (!batch) return 0;
  // Read as the batch reader reads: a number beyond a double's range is its largest value.
  auto root = json::parse(fuzz::text_of(data, size), {.max_depth = 128, .clamp_float_overflow = true});
  FUZZ_CHECK(root.has_value());
  const json::Node* events = root->is_object() ? root->find("events") : nullptr;
  if (events != nullptr && events->is_array()) FUZZ_CHECK(batch->events.size() == events->size());
  return 0;
}
