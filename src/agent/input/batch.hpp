#pragma once
// Input batches: what the viewer sends on the input channel, one bare JSON batch per
// frame, and how a batch reaches the injector.

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/input/injector.hpp"
#include "common/error.hpp"

namespace quelto::json {
class Node;
}

namespace quelto::agent::input {

// Reads one batch. Ill-formed batches are dropped by the caller; the error text is never
// shown to anyone.
Result<InputBatch> read_input_batch(std::span<const std::uint8_t> plaintext);
// The value of `events`: every element must read, or nothing does.
Result<std::vector<Event>> parse_input_events(const json::Node& events);
Result<Event> deserialize_event(const json::Node& element);

// The display a batch is aimed at: the first whose `id` is `monitor`, else the first,
// else a 1920 × 1080 display at the origin. Takes any list of records with `id`, `x`,
// `y`, `width` and `height`, such as the capture source's displays.
template <class Displays>
DisplayArea choose_display(const Displays& displays, std::string_view monitor) {
  const auto area = [](const auto& d) {
    return DisplayArea{static_cast<std::int32_t>(d.x), static_cast<std::int32_t>(d.y),
                       static_cast<std::uint32_t>(d.width), static_cast<std::uint32_t>(d.height)};
  };
  for (const auto& d : displays) {
    if (d.id == monitor) return area(d);
  }
  if (std::begin(displays) != std::end(displays)) return area(*std::begin(displays));
  return DisplayArea{};
}

// Hands every event to the injector in order; a failing event is logged at debug level
// and the next one follows.
void inject_batch(const InputBatch& batch, const DisplayArea& display, InputInjector& injector);

// Everything the input step does once its frame has been opened: read the batch, choose
// its display, inject its events. False when the batch did not read.
template <class Displays>
bool apply_input_batch(std::span<const std::uint8_t> plaintext, const Displays& displays, InputInjector& injector) {
  auto batch = read_input_batch(plaintext);
  if (!batch) return false;
  inject_batch(*batch, choose_display(displays, batch->monitor), injector);
  return true;
}

}  // namespace quelto::agent::input
