#pragma once
// Synthesized mouse and keyboard input (Windows' SendInput and the virtual-screen
// metrics of GetSystemMetrics). This machine has no Windows input system: the stand-in
// only remembers what would have been injected and can be told to refuse records the
// way Windows does when a privileged window has the focus.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quelto::platform {

// Flags of the mouse and keyboard records, with Windows' values.
namespace input_flags {
inline constexpr std::uint32_t mouse_move = 0x0001;
inline constexpr std::uint32_t mouse_left_down = 0x0002;
inline constexpr std::uint32_t mouse_left_up = 0x0004;
inline constexpr std::uint32_t mouse_right_down = 0x0008;
inline constexpr std::uint32_t mouse_right_up = 0x0010;
inline constexpr std::uint32_t mouse_middle_down = 0x0020;
inline constexpr std::uint32_t mouse_middle_up = 0x0040;
inline constexpr std::uint32_t mouse_x_down = 0x0080;
inline constexpr std::uint32_t mouse_x_up = 0x0100;
inline constexpr std::uint32_t mouse_wheel = 0x0800;
inline constexpr std::uint32_t mouse_hwheel = 0x1000;
inline constexpr std::uint32_t mouse_virtual_desk = 0x4000;
inline constexpr std::uint32_t mouse_absolute = 0x8000;

inline constexpr std::uint32_t key_extended = 0x0001;
inline constexpr std::uint32_t key_up = 0x0002;
inline constexpr std::uint32_t key_unicode = 0x0004;
inline constexpr std::uint32_t key_scancode = 0x0008;

// Mouse data of the X buttons.
inline constexpr std::int32_t xbutton1 = 1;
inline constexpr std::int32_t xbutton2 = 2;
}  // namespace input_flags

// One INPUT record. The time stamp and the extra information are always 0, so they are
// not carried.
struct InputRecord {
  enum class Type : std::uint8_t { mouse = 0, keyboard = 1 };

  Type type = Type::mouse;
  std::int32_t dx = 0;           // mouse
  std::int32_t dy = 0;           // mouse
  std::int32_t mouse_data = 0;   // mouse: wheel units or X button (a DWORD Windows reads as signed)
  std::uint16_t virtual_key = 0; // keyboard
  std::uint16_t scan_code = 0;   // keyboard: scan code or UTF-16 unit
  std::uint32_t flags = 0;

  static constexpr InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
    return InputRecord{Type::mouse, dx, dy, data, 0, 0, flags};
  }
  static constexpr InputRecord keyboard(std::uint16_t scan_code, std::uint32_t flags) {
    return InputRecord{Type::keyboard, 0, 0, 0, 0, scan_code, flags};
  }
  bool operator==(const InputRecord&) const = default;
};

// SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN.
struct VirtualScreen {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 1920;
  std::int32_t height = 1080;
  bool operator==(const VirtualScreen&) const = default;
};

class InputSystem {
 public:
  virtual ~InputSystem() = default;
  // The bounding rectangle of all displays, read afresh on every call.
  virtual VirtualScreen virtual_screen() = 0;
  // Injects the records in one call; the result is how many Windows accepted.
  virtual std::uint32_t send_input(std::span<const InputRecord> records) = 0;
};

// The stand-in: records what it is given (only the most recent calls and records, so
// a long session cannot grow it without bound) and never touches this machine's input.
class SimulatedInputSystem final : public InputSystem {
 public:
  static constexpr std::size_t kRemembered = 4096;

  VirtualScreen virtual_screen() override;
  std::uint32_t send_input(std::span<const InputRecord> records) override;

  void set_virtual_screen(VirtualScreen screen);
  // The next send_input accepts only the first `count` records, as Windows does when
  // the secure desktop or a more privileged window has the focus.
  void accept_only_next(std::uint32_t count);
  // Every call's records, oldest first, emptied by the read.
  std::vector<std::vector<InputRecord>> take_calls();
  // The accepted records still remembered, oldest first.
  std::vector<InputRecord> accepted() const;

 private:
  mutable std::mutex mutex_;
  VirtualScreen screen_;
  std::optional<std::uint32_t> accept_limit_;
  std::deque<std::vector<InputRecord>> calls_;
  std::deque<InputRecord> accepted_;
};

// The process-wide input system.
InputSystem& system_input();

// Where this machine has no desktop of its own, the displays the agent simulates set
// the process-wide stand-in's virtual screen (Windows derives it from the monitors).
void set_simulated_virtual_screen(VirtualScreen screen);

}  // namespace quelto::platform
