#include "agent/input/windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/log.hpp"
#include "common/utf16.hpp"
#include "platform/library_search.hpp"

namespace quelto::agent::input {

namespace {

namespace flags = platform::input_flags;
using platform::InputRecord;

constexpr std::string_view kTarget = "quelto_agent::input::windows";

// From the system folder alone: by bare name with the default search, the library would
// also be looked for beside the executable and along the PATH, and a planted "sas.dll"
// would run as SYSTEM at the viewer's Ctrl+Alt+Del.
platform::LibraryRequest sas_library() { return {"sas.dll", platform::kLibrarySearchSystemFolder}; }

struct KeyEntry {
  std::string_view name;
  std::uint16_t scan_code;
  bool extended;
};

// The code names the injector knows, with their set-1 make codes.
constexpr std::array<KeyEntry, 86> kKeys{{
    {"KeyA", 0x1E, false}, {"KeyB", 0x30, false}, {"KeyC", 0x2E, false}, {"KeyD", 0x20, false},
    {"KeyE", 0x12, false}, {"KeyF", 0x21, false}, {"KeyG", 0x22, false}, {"KeyH", 0x23, false},
    {"KeyI", 0x17, false}, {"KeyJ", 0x24, false}, {"KeyK", 0x25, false}, {"KeyL", 0x26, false},
    {"KeyM", 0x32, false}, {"KeyN", 0x31, false}, {"KeyO", 0x18, false}, {"KeyP", 0x19, false},
    {"KeyQ", 0x10, false}, {"KeyR", 0x13, false}, {"KeyS", 0x1F, false}, {"KeyT", 0x14, false},
    {"KeyU", 0x16, false}, {"KeyV", 0x2F, false}, {"KeyW", 0x11, false}, {"KeyX", 0x2D, false},
    {"KeyY", 0x15, false}, {"KeyZ", 0x2C, false},
    {"Digit1", 0x02, false}, {"Digit2", 0x03, false}, {"Digit3", 0x04, false}, {"Digit4", 0x05, false},
    {"Digit5", 0x06, false}, {"Digit6", 0x07, false}, {"Digit7", 0x08, false}, {"Digit8", 0x09, false},
    {"Digit9", 0x0A, false}, {"Digit0", 0x0B, false},
    {"Minus", 0x0C, false}, {"Equal", 0x0D, false}, {"BracketLeft", 0x1A, false},
    {"BracketRight", 0x1B, false}, {"Semicolon", 0x27, false}, {"Quote", 0x28, false},
    {"Backquote", 0x29, false}, {"Backslash", 0x2B, false}, {"Comma", 0x33, false},
    {"Period", 0x34, false}, {"Slash", 0x35, false},
    {"Escape", 0x01, false}, {"Backspace", 0x0E, false}, {"Tab", 0x0F, false}, {"Enter", 0x1C, false},
    {"ControlLeft", 0x1D, false}, {"ShiftLeft", 0x2A, false}, {"ShiftRight", 0x36, false},
    {"AltLeft", 0x38, false}, {"Space", 0x39, false}, {"CapsLock", 0x3A, false},
    {"F1", 0x3B, false}, {"F2", 0x3C, false}, {"F3", 0x3D, false}, {"F4", 0x3E, false},
    {"F5", 0x3F, false}, {"F6", 0x40, false}, {"F7", 0x41, false}, {"F8", 0x42, false},
    {"F9", 0x43, false}, {"F10", 0x44, false}, {"F11", 0x57, false}, {"F12", 0x58, false},
    {"NumpadEnter", 0x1C, true}, {"ControlRight", 0x1D, true}, {"NumpadDivide", 0x35, true},
    {"AltRight", 0x38, true}, {"Home", 0x47, true}, {"ArrowUp", 0x48, true}, {"PageUp", 0x49, true},
    {"ArrowLeft", 0x4B, true}, {"ArrowRight", 0x4D, true}, {"End", 0x4F, true},
    {"ArrowDown", 0x50, true}, {"PageDown", 0x51, true}, {"Insert", 0x52, true},
    {"Delete", 0x53, true}, {"MetaLeft", 0x5B, true}, {"MetaRight", 0x5C, true},
    {"ContextMenu", 0x5D, true},
}};

constexpr auto kKeysByName = [] {
  auto sorted = kKeys;
  std::ranges::sort(sorted, {}, &KeyEntry::name);
  return sorted;
}();
static_assert(std::ranges::adjacent_find(kKeysByName, {}, &KeyEntry::name) == kKeysByName.end(),
              "every code name appears once");

// A float rounded (halves away from zero) or truncated to an integer, with saturation.
std::int32_t saturate_to_i32(float whole) {
  if (std::isnan(whole)) return 0;
  if (whole >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (whole < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(whole);
}

// A position on the virtual desktop as SendInput's absolute coordinates (0..65535 over
// the whole virtual screen).
std::int32_t normalized(float position, std::int32_t screen_start, std::int32_t screen_size) {
  const float size = static_cast<float>(std::max(screen_size, 1));
  return saturate_to_i32(std::round((position - static_cast<float>(screen_start)) / size * 65535.0f));
}

std::int32_t wheel_units(float steps) { return saturate_to_i32(std::trunc(steps * 120.0f)); }

struct ButtonFlags {
  std::uint32_t down;
  std::uint32_t up;
  std::int32_t data;
};

ButtonFlags button_flags(PointerButton button) {
  switch (button) {
    case PointerButton::left: return {flags::mouse_left_down, flags::mouse_left_up, 0};
    case PointerButton::right: return {flags::mouse_right_down, flags::mouse_right_up, 0};
    case PointerButton::middle: return {flags::mouse_middle_down, flags::mouse_middle_up, 0};
    case PointerButton::back: return {flags::mouse_x_down, flags::mouse_x_up, flags::xbutton1};
    case PointerButton::forward: return {flags::mouse_x_down, flags::mouse_x_up, flags::xbutton2};
  }
  return {};
}

// Which PointerButton bit a mouse record presses (+) or releases (−); 0 for none.
int button_change(const InputRecord& r) {
  const auto bit = [](PointerButton b) { return 1 << static_cast<int>(b); };
  const auto x_button = r.mouse_data == flags::xbutton1 ? PointerButton::back : PointerButton::forward;
  if (r.flags & flags::mouse_left_down) return bit(PointerButton::left);
  if (r.flags & flags::mouse_left_up) return -bit(PointerButton::left);
  if (r.flags & flags::mouse_right_down) return bit(PointerButton::right);
  if (r.flags & flags::mouse_right_up) return -bit(PointerButton::right);
  if (r.flags & flags::mouse_middle_down) return bit(PointerButton::middle);
  if (r.flags & flags::mouse_middle_up) return -bit(PointerButton::middle);
  if (r.flags & flags::mouse_x_down) return bit(x_button);
  if (r.flags & flags::mouse_x_up) return -bit(x_button);
  return 0;
}

}  // namespace

std::optional<ScanCode> scan_code_for(std::string_view code_name) {
  const auto it = std::ranges::lower_bound(kKeysByName, code_name, {}, &KeyEntry::name);
  if (it == kKeysByName.end() || it->name != code_name) return std::nullopt;
  return ScanCode{it->scan_code, it->extended};
}

void WindowsInjector::HeldInput::note(const InputRecord& accepted) {
  if (accepted.type == InputRecord::Type::keyboard) {
    const HeldKey key{accepted.scan_code, accepted.flags & (flags::key_scancode | flags::key_extended | flags::key_unicode)};
    const auto it = std::ranges::find(keys_, key);
    if (accepted.flags & flags::key_up) {
      if (it != keys_.end()) keys_.erase(it);
    } else if (it == keys_.end()) {
      keys_.push_back(key);
    }
    return;
  }
  const int change = button_change(accepted);
  if (change > 0) buttons_ |= static_cast<std::uint8_t>(change);
  if (change < 0) buttons_ &= static_cast<std::uint8_t>(~(-change));
}

std::vector<InputRecord> WindowsInjector::HeldInput::releases() const {
  std::vector<InputRecord> out;
  for (const HeldKey& key : keys_) out.push_back(InputRecord::keyboard(key.scan_code, key.kind | flags::key_up));
  for (int b = 0; b < 5; ++b) {
    if ((buttons_ & (1 << b)) == 0) continue;
    const ButtonFlags f = button_flags(static_cast<PointerButton>(b));
    out.push_back(InputRecord::mouse(0, 0, f.data, f.up));
  }
  return out;
}

WindowsInjector::WindowsInjector() : WindowsInjector(platform::system_input(), platform::system_session_control()) {}

WindowsInjector::WindowsInjector(platform::InputSystem& input, platform::SessionControl& control)
    : input_(input), control_(control) {}

WindowsInjector::~WindowsInjector() { release_all(); }

void WindowsInjector::add_records(const Event& event, const DisplayArea& display) {
  struct Visitor {
    WindowsInjector& self;
    const DisplayArea& display;

    void operator()(const MouseMove& m) const {
      const float x = std::clamp(m.x, 0.0f, 1.0f);
      const float y = std::clamp(m.y, 0.0f, 1.0f);
      // The display's own corner on the virtual desktop, so every display lands in place.
      const float px = x * static_cast<float>(display.width) + static_cast<float>(display.x);
      const float py = y * static_cast<float>(display.height) + static_cast<float>(display.y);
      const platform::VirtualScreen screen = self.input_.virtual_screen();
      self.records_.push_back(InputRecord::mouse(normalized(px, screen.left, screen.width),
                                                 normalized(py, screen.top, screen.height), 0,
                                                 flags::mouse_move | flags::mouse_virtual_desk | flags::mouse_absolute));
    }
    void operator()(const MouseButton& b) const {
      const ButtonFlags f = button_flags(b.button);
      self.records_.push_back(InputRecord::mouse(0, 0, f.data, b.pressed ? f.down : f.up));
    }
    void operator()(const MouseScroll& s) const {
      if (s.dy != 0) self.records_.push_back(InputRecord::mouse(0, 0, wheel_units(s.dy), flags::mouse_wheel));
      if (s.dx != 0) self.records_.push_back(InputRecord::mouse(0, 0, wheel_units(s.dx), flags::mouse_hwheel));
    }
    void operator()(const Key& k) const {
      const std::optional<ScanCode> scan = scan_code_for(k.code);
      if (!scan) {
        log::debug(kTarget, "tecla sin equivalente en Windows", {log::field("code", k.code)});
        return;
      }
      std::uint32_t f = flags::key_scancode;
      if (scan->extended) f |= flags::key_extended;
      if (!k.pressed) f |= flags::key_up;
      self.records_.push_back(InputRecord::keyboard(scan->code, f));
    }
    void operator()(const Text& t) const {
      for (const char16_t unit : utf16::from_utf8(t.text)) {
        self.records_.push_back(InputRecord::keyboard(unit, flags::key_unicode));
        self.records_.push_back(InputRecord::keyboard(unit, flags::key_unicode | flags::key_up));
      }
    }
  };
  std::visit(Visitor{*this, display}, event.action);
}

Status WindowsInjector::send_records() {
  const std::uint32_t accepted = input_.send_input(records_);
  const std::size_t sent = records_.size();
  for (std::size_t i = 0; i < std::min<std::size_t>(accepted, sent); ++i) held_.note(records_[i]);
  if (accepted < sent) {
    return fail(fmt::format("Windows aceptó {} de {} eventos; puede haber un diálogo de privilegios con el foco, "
                            "o estar activa la pantalla de bloqueo",
                            accepted, sent));
  }
  return {};
}

Status WindowsInjector::inject(const Event& event, const DisplayArea& display) {
  records_.clear();
  add_records(event, display);
  if (records_.empty()) return {};
  return send_records();
}

Status WindowsInjector::special_action(SpecialAction action) {
  switch (action) {
    case SpecialAction::ctrl_alt_del: {
      const auto found = control_.find_send_sas(sas_library());
      if (!found) {
        return fail(fmt::format("no se pudo cargar sas.dll: {}. Es la biblioteca que dispara Ctrl+Alt+Del y no está "
                                "en todas las ediciones de Windows.",
                                found.error().to_string()));
      }
      if (!*found) return fail("sas.dll no expone SendSAS");
      control_.send_sas();
      log::info(kTarget, "Ctrl+Alt+Del enviado");
      return {};
    }
    case SpecialAction::lock_workstation:
      if (const auto locked = control_.lock_workstation(); !locked) {
        return fail(fmt::format("no se pudo bloquear la sesión: {}", locked.error().to_string()));
      }
      return {};
    case SpecialAction::logoff: return exit_windows(platform::exit_flags::logoff, "cerrar la sesión");
    case SpecialAction::restart: return exit_windows(platform::exit_flags::reboot, "reiniciar");
    case SpecialAction::shutdown: return exit_windows(platform::exit_flags::shutdown, "apagar");
  }
  return fail("acción especial desconocida");
}

Status WindowsInjector::exit_windows(std::uint32_t exit_flags, std::string_view label) {
  // Logging off needs no privilege; restarting and shutting down do.
  if (exit_flags != platform::exit_flags::logoff) {
    if (const auto enabled = control_.enable_shutdown_privilege(); !enabled) {
      Error error(enabled.error().error.to_string());
      switch (enabled.error().step) {
        case platform::PrivilegeFailure::Step::open_token: error.context("abriendo el token del proceso"); break;
        case platform::PrivilegeFailure::Step::lookup: error.context("buscando SeShutdownPrivilege"); break;
        case platform::PrivilegeFailure::Step::adjust:
          error.context(fmt::format("habilitando el privilegio para {}", label));
          break;
      }
      return fail(std::move(error));
    }
  }
  if (const auto done = control_.exit_windows(exit_flags, platform::exit_flags::reason_planned); !done) {
    return fail(fmt::format("no se pudo {} el equipo: {}", label, done.error().to_string()));
  }
  log::info(kTarget, "acción especial ejecutada", {log::field("accion", label)});
  return {};
}

Status WindowsInjector::set_local_input_blocked(bool blocked) {
  if (const auto done = control_.block_input(blocked); !done) {
    return fail(fmt::format("no se pudo {} el teclado y el mouse locales: {}. Hace falta que el agente corra como servicio.",
                            blocked ? "bloquear" : "desbloquear", done.error().to_string()));
  }
  block_in_force_ = blocked;
  return {};
}

void WindowsInjector::release_all() {
  if (!held_.empty()) {
    records_ = held_.releases();
    if (const auto released = send_records(); !released) {
      log::warn(kTarget, "no se pudo soltar lo que el visor dejó apretado", {log::field("error", released.error().to_string())});
    } else {
      log::info(kTarget, "teclas y botones del visor soltados");
    }
  }
  if (block_in_force_) {
    if (const auto lifted = set_local_input_blocked(false); !lifted) {
      log::warn(kTarget, "no se pudo levantar el bloqueo del input local", {log::field("error", lifted.error().to_string())});
    } else {
      log::info(kTarget, "bloqueo del input local levantado al terminar la sesión");
    }
  }
}

}  // namespace quelto::agent::input
