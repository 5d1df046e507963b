#pragma once
// The Windows input injector: input events as SendInput records, the special actions and
// the local input block, with a record of what the viewer holds down so that a session's
// end can let go of it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/input/injector.hpp"
#include "platform/input.hpp"
#include "platform/session_control.hpp"

namespace quelto::agent::input {

// The scan code sent for a KeyboardEvent code name, from the standard PC keyboard's set 1;
// `extended` for the keys that carry the E0 prefix.
struct ScanCode {
  std::uint16_t code = 0;
  bool extended = false;
  bool operator==(const ScanCode&) const = default;
};
std::optional<ScanCode> scan_code_for(std::string_view code_name);

class WindowsInjector final : public InputInjector {
 public:
  // On the process-wide input system and session control.
  WindowsInjector();
  WindowsInjector(platform::InputSystem& input, platform::SessionControl& control);
  // Lets go of whatever is still held, whichever way the session went.
  ~WindowsInjector() override;
  WindowsInjector(const WindowsInjector&) = delete;
  WindowsInjector& operator=(const WindowsInjector&) = delete;

  Status inject(const Event& event, const DisplayArea& display) override;
  Status special_action(SpecialAction action) override;
  Status set_local_input_blocked(bool blocked) override;
  void release_all() override;

 private:
  // Keys, Unicode units and buttons that are down because of this injector.
  class HeldInput {
   public:
    void note(const platform::InputRecord& accepted);
    std::vector<platform::InputRecord> releases() const;
    bool empty() const { return keys_.empty() && buttons_ == 0; }

   private:
    struct HeldKey {
      std::uint16_t scan_code;
      std::uint32_t kind;  // key_scancode (with key_extended) or key_unicode
      bool operator==(const HeldKey&) const = default;
    };
    std::vector<HeldKey> keys_;
    std::uint8_t buttons_ = 0;  // one bit per PointerButton
  };

  void add_records(const Event& event, const DisplayArea& display);
  Status send_records();
  Status exit_windows(std::uint32_t flags, std::string_view label);

  platform::InputSystem& input_;
  platform::SessionControl& control_;
  std::vector<platform::InputRecord> records_;  // reused for every event
  HeldInput held_;
  bool block_in_force_ = false;
};

}  // namespace quelto::agent::input
