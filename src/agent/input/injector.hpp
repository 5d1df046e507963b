#pragma once
// The session's one point of contact with the local input system: input events, special
// actions and the local input block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace quelto::agent::input {

enum class PointerButton : std::uint8_t { left, right, middle, back, forward };

struct MouseMove {
  float x = 0;  // fraction of the display's width: 0 left edge, 1 right edge
  float y = 0;
};
struct MouseButton {
  PointerButton button = PointerButton::left;
  bool pressed = false;
};
struct MouseScroll {
  float dx = 0;  // wheel steps; positive tilts right
  float dy = 0;  // wheel steps; positive rotates forward
};
struct Key {
  std::string code;  // KeyboardEvent code name, e.g. "KeyA"
  bool pressed = false;
};
struct Text {
  std::string text;
};

struct Event {
  std::uint32_t t_off = 0;  // read and not used
  std::variant<MouseMove, MouseButton, MouseScroll, Key, Text> action;
};

struct InputBatch {
  std::string monitor;   // display id, empty when absent
  std::int64_t t0 = 0;   // read and not used
  std::vector<Event> events;
};

// Where a display lies on the virtual desktop, in pixels.
struct DisplayArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool operator==(const DisplayArea&) const = default;
};

enum class SpecialAction : std::uint8_t { ctrl_alt_del, lock_workstation, logoff, restart, shutdown };

std::string_view wire_name(SpecialAction action);
// The name log fields show ("CtrlAltDel", "LockWorkstation", ...).
std::string_view variant_name(SpecialAction action);
std::optional<SpecialAction> special_action_from_wire(std::string_view name);

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Applies one event aimed at `display`; success also when the event needs no input.
  virtual Status inject(const Event& event, const DisplayArea& display) = 0;
  virtual Status special_action(SpecialAction action) = 0;
  virtual Status set_local_input_blocked(bool blocked) = 0;
  // Releases every key and button the viewer left down and lifts a local input block
  // the viewer set, so nothing stays stuck for the local user. The session calls it on
  // every way it ends; failures are logged here.
  virtual void release_all() = 0;
};

}  // namespace quelto::agent::input
