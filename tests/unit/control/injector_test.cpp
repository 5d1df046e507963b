#include "agent/input/windows.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/log.hpp"

namespace quelto::platform {
// Readable failures instead of byte dumps.
void PrintTo(const InputRecord& r, std::ostream* out) {
  *out << (r.type == InputRecord::Type::mouse ? "mouse(" : "keyboard(") << r.dx << ", " << r.dy << ", data " << r.mouse_data
       << ", scan 0x" << std::hex << r.scan_code << ", flags 0x" << r.flags << std::dec << ")";
}
void PrintTo(const LibraryRequest& r, std::ostream* out) {
  *out << r.name << " (search 0x" << std::hex << r.search << std::dec << ")";
}
}  // namespace quelto::platform

namespace quelto::agent::input {
namespace {

using platform::InputRecord;
namespace f = platform::input_flags;

constexpr std::uint32_t kMove = 0xC001;  // MOVE | VIRTUALDESK | ABSOLUTE

class InjectorTest : public ::testing::Test {
 protected:
  InjectorTest() { log::set_filter(*log::Filter::parse("quelto_agent=trace")); }

  // The records of the one SendInput call an event makes (empty when it makes none).
  std::vector<InputRecord> sent_by(const Event& event, DisplayArea display = {}) {
    EXPECT_TRUE(injector.inject(event, display));
    auto calls = input.take_calls();
    EXPECT_LE(calls.size(), 1u);
    return calls.empty() ? std::vector<InputRecord>{} : calls.front();
  }
  InputRecord move_to(float x, float y, DisplayArea display = {}) {
    const auto records = sent_by(Event{0, MouseMove{x, y}}, display);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? InputRecord{} : records.front();
  }

  platform::SimulatedInputSystem input;
  platform::SimulatedSessionControl control;
  WindowsInjector injector{input, control};
  log::CaptureSink logs;
};

TEST_F(InjectorTest, MovesOnOneDisplayAtTheOrigin) {
  input.set_virtual_screen({0, 0, 1920, 1080});
  EXPECT_EQ(move_to(0.5f, 0.5f), InputRecord::mouse(32768, 32768, 0, kMove));  // 32767.5 rounds away from zero
  EXPECT_EQ(move_to(1.0f, 0.0f).dx, 65535);
  EXPECT_EQ(move_to(1.7f, 0.0f).dx, 65535);
  EXPECT_EQ(move_to(-0.2f, 0.0f).dx, 0);
  EXPECT_EQ(move_to(std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()),
            InputRecord::mouse(65535, 0, 0, kMove));
}

TEST_F(InjectorTest, MovesLandOnTheDisplayTheyAimAt) {
  // The primary display with a second one to its left.
  input.set_virtual_screen({-1280, 0, 3200, 1080});
  EXPECT_EQ(move_to(0.0f, 0.0f, {0, 0, 1920, 1080}).dx, 26214);  // the primary's left edge
  EXPECT_EQ(move_to(0.5f, 0.5f, {-1280, 0, 1280, 1024}), InputRecord::mouse(13107, 31068, 0, kMove));

  // The two synthetic displays: the second sits right of the first and 80 pixels down.
  input.set_virtual_screen({0, 0, 2304, 720});
  const DisplayArea second{1280, 80, 1024, 640};
  EXPECT_EQ(move_to(0.0f, 0.0f, second), InputRecord::mouse(36408, 7282, 0, kMove));
  EXPECT_EQ(move_to(0.5f, 0.5f, second), InputRecord::mouse(50972, 36408, 0, kMove));
  EXPECT_EQ(move_to(1.0f, 1.0f, second), InputRecord::mouse(65535, 65535, 0, kMove));
}

TEST_F(InjectorTest, DegenerateVirtualScreenCountsAsOnePixel) {
  input.set_virtual_screen({0, 0, 0, -4});
  EXPECT_EQ(move_to(0.5f, 1.0f, {0, 0, 2, 2}), InputRecord::mouse(65535, 131070, 0, kMove));
}

TEST_F(InjectorTest, Buttons) {
  struct Case {
    PointerButton button;
    std::uint32_t down;
    std::uint32_t up;
    std::int32_t data;
  };
  const Case cases[] = {{PointerButton::left, 0x0002, 0x0004, 0},
                        {PointerButton::right, 0x0008, 0x0010, 0},
                        {PointerButton::middle, 0x0020, 0x0040, 0},
                        {PointerButton::back, 0x0080, 0x0100, 1},
                        {PointerButton::forward, 0x0080, 0x0100, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(sent_by(Event{0, MouseButton{c.button, true}}), std::vector{InputRecord::mouse(0, 0, c.data, c.down)});
    EXPECT_EQ(sent_by(Event{0, MouseButton{c.button, false}}), std::vector{InputRecord::mouse(0, 0, c.data, c.up)});
  }
}

TEST_F(InjectorTest, Wheel) {
  const auto wheel = [](std::int32_t data) { return InputRecord::mouse(0, 0, data, 0x0800); };
  const auto hwheel = [](std::int32_t data) { return InputRecord::mouse(0, 0, data, 0x1000); };
  EXPECT_EQ(sent_by(Event{0, MouseScroll{0, 1}}), std::vector{wheel(120)});
  EXPECT_EQ(sent_by(Event{0, MouseScroll{-0.5f, 0}}), std::vector{hwheel(-60)});
  EXPECT_EQ(sent_by(Event{0, MouseScroll{0, 0.004f}}), std::vector{wheel(0)});
  EXPECT_EQ(sent_by(Event{0, MouseScroll{2, -1}}), (std::vector{wheel(-120), hwheel(240)}));
  EXPECT_EQ(sent_by(Event{0, MouseScroll{0, std::numeric_limits<float>::max()}}), std::vector{wheel(2147483647)});
  EXPECT_EQ(sent_by(Event{0, MouseScroll{-std::numeric_limits<float>::max(), 0}}), std::vector{hwheel(-2147483647 - 1)});
  EXPECT_TRUE(sent_by(Event{0, MouseScroll{0, 0}}).empty());
}

// The supported code names and their scan codes, transcribed from the key table.
constexpr std::string_view kKeyTable = R"(
KeyA 1E KeyB 30 KeyC 2E KeyD 20 KeyE 12 KeyF 21 KeyG 22 KeyH 23 KeyI 17 KeyJ 24 KeyK 25 KeyL 26
KeyM 32 KeyN 31 KeyO 18 KeyP 19 KeyQ 10 KeyR 13 KeyS 1F KeyT 14 KeyU 16 KeyV 2F KeyW 11 KeyX 2D
KeyY 15 KeyZ 2C
Digit1 02 Digit2 03 Digit3 04 Digit4 05 Digit5 06 Digit6 07 Digit7 08 Digit8 09 Digit9 0A Digit0 0B
Minus 0C Equal 0D BracketLeft 1A BracketRight 1B Semicolon 27 Quote 28 Backquote 29 Backslash 2B
Comma 33 Period 34 Slash 35
Escape 01 Backspace 0E Tab 0F Enter 1C ControlLeft 1D ShiftLeft 2A ShiftRight 36 AltLeft 38
Space 39 CapsLock 3A
F1 3B F2 3C F3 3D F4 3E F5 3F F6 40 F7 41 F8 42 F9 43 F10 44 F11 57 F12 58
NumpadEnter E0 1C ControlRight E0 1D NumpadDivide E0 35 AltRight E0 38 Home E0 47 ArrowUp E0 48
PageUp E0 49 ArrowLeft E0 4B ArrowRight E0 4D End E0 4F ArrowDown E0 50 PageDown E0 51
Insert E0 52 Delete E0 53 MetaLeft E0 5B MetaRight E0 5C ContextMenu E0 5D
)";

TEST_F(InjectorTest, EveryKeyOfTheTable) {
  std::istringstream in{std::string(kKeyTable)};
  std::string name;
  int count = 0;
  while (in >> name) {
    std::string hex;
    in >> hex;
    const bool extended = hex == "E0";
    if (extended) in >> hex;
    const auto scan = static_cast<std::uint16_t>(std::stoi(hex, nullptr, 16));
    const std::uint32_t base = f::key_scancode | (extended ? f::key_extended : 0);
    EXPECT_EQ(sent_by(Event{0, Key{name, true}}), std::vector{InputRecord::keyboard(scan, base)}) << name;
    EXPECT_EQ(sent_by(Event{0, Key{name, false}}), std::vector{InputRecord::keyboard(scan, base | f::key_up)}) << name;
    ++count;
  }
  EXPECT_EQ(count, 86);
}

TEST_F(InjectorTest, UnknownKeysAreSkippedWithADebugEntry) {
  for (const char* name : {"NumpadMultiply", "F13", "keya", "KEYA", "", "IntlBackslash"}) {
    logs.clear();
    EXPECT_TRUE(sent_by(Event{0, Key{name, true}}).empty()) << name;
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "tecla sin equivalente en Windows");
    EXPECT_EQ(logs.records()[0].fields[0].name, "code");
    EXPECT_EQ(logs.records()[0].fields[0].value, name);
  }
}

TEST_F(InjectorTest, TextIsTypedAsUtf16Units) {
  const auto down = [](std::uint16_t u) { return InputRecord::keyboard(u, 0x0004); };
  const auto up = [](std::uint16_t u) { return InputRecord::keyboard(u, 0x0006); };
  EXPECT_EQ(sent_by(Event{0, Text{"\u00e9"}}), (std::vector{down(0xE9), up(0xE9)}));
  EXPECT_EQ(sent_by(Event{0, Text{"\U0001F600"}}), (std::vector{down(0xD83D), up(0xD83D), down(0xDE00), up(0xDE00)}));
  EXPECT_TRUE(sent_by(Event{0, Text{""}}).empty());
}

TEST_F(InjectorTest, RecordsRefusedByWindowsFailTheEvent) {
  input.accept_only_next(1);
  const Status done = injector.inject(Event{0, Text{"ab"}}, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "Windows aceptó 1 de 4 eventos; puede haber un diálogo de privilegios con el foco, o estar activa la "
            "pantalla de bloqueo");
  input.take_calls();
  // A release of a key that was never pressed goes out like any other.
  EXPECT_EQ(sent_by(Event{0, Key{"KeyQ", false}}), std::vector{InputRecord::keyboard(0x10, f::key_scancode | f::key_up)});
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfWhatTheViewerHeldAndLiftsTheBlock) {
  for (const Event& e : {Event{0, Key{"KeyA", true}}, Event{0, Key{"ControlRight", true}}, Event{0, Key{"KeyA", false}},
                         Event{0, MouseButton{PointerButton::left, true}}, Event{0, MouseButton{PointerButton::back, true}},
                         Event{0, MouseButton{PointerButton::right, true}}, Event{0, MouseButton{PointerButton::right, false}},
                         Event{0, Key{"ShiftLeft", true}}}) {
    ASSERT_TRUE(injector.inject(e, {}));
  }
  // Windows takes the first unit's press and release and the second's press only.
  input.accept_only_next(3);
  EXPECT_FALSE(injector.inject(Event{0, Text{"xy"}}, {}));
  ASSERT_TRUE(injector.set_local_input_blocked(true));
  input.take_calls();
  control.clear_calls();

  injector.release_all();
  const auto calls = input.take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector{
                          InputRecord::keyboard(0x1D, f::key_scancode | f::key_extended | f::key_up),
                          InputRecord::keyboard(0x2A, f::key_scancode | f::key_up),
                          InputRecord::keyboard(u'y', f::key_unicode | f::key_up),
                          InputRecord::mouse(0, 0, 0, f::mouse_left_up),
                          InputRecord::mouse(0, 0, f::xbutton1, f::mouse_x_up),
                      }));
  EXPECT_EQ(control.calls(), std::vector<std::string>{"block_input(false)"});
  EXPECT_FALSE(control.input_blocked());

  // Nothing is held any more: a second release, or dropping the injector, sends nothing.
  injector.release_all();
  EXPECT_TRUE(input.take_calls().empty());
  EXPECT_EQ(control.calls().size(), 1u);
}

TEST_F(InjectorTest, ReleaseRetriesWhatWindowsRefusedAndDroppingReleasesToo) {
  platform::SimulatedInputSystem own_input;
  platform::SimulatedSessionControl own_control;
  {
    WindowsInjector scoped(own_input, own_control);
    ASSERT_TRUE(scoped.inject(Event{0, Key{"KeyB", true}}, {}));
    ASSERT_TRUE(scoped.set_local_input_blocked(true));
    own_control.set_script({.block_error = platform::windows_errors::access_denied});
    own_input.accept_only_next(0);
    scoped.release_all();  // both fail, and are logged
    EXPECT_TRUE(logs.contains("no se pudo soltar lo que el visor dejó apretado"));
    EXPECT_TRUE(logs.contains("no se pudo levantar el bloqueo del input local"));
    own_control.set_script({});
    own_input.take_calls();
  }
  EXPECT_EQ(own_input.take_calls(),
            (std::vector<std::vector<InputRecord>>{{InputRecord::keyboard(0x30, f::key_scancode | f::key_up)}}));
  EXPECT_FALSE(own_control.input_blocked());
}

TEST_F(InjectorTest, AFailedBlockLeavesNothingToLift) {
  control.set_script({.block_error = platform::windows_errors::access_denied});
  const Status blocked = injector.set_local_input_blocked(true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(),
            "no se pudo bloquear el teclado y el mouse locales: Acceso denegado. (0x80070005). Hace falta que el "
            "agente corra como servicio.");
  const Status unblocked = injector.set_local_input_blocked(false);
  ASSERT_FALSE(unblocked);
  EXPECT_EQ(unblocked.error().to_string().substr(0, 20), "no se pudo desbloque");
  control.set_script({});
  control.clear_calls();
  injector.release_all();
  EXPECT_TRUE(control.calls().empty());
}

TEST_F(InjectorTest, SpecialActions) {
  using platform::PrivilegeFailure;
  namespace errors = platform::windows_errors;
  struct Case {
    SpecialAction action;
    platform::SimulatedSessionControl::Script script;
    std::string error;  // empty: success
    std::vector<std::string> calls;
    std::vector<platform::LibraryRequest> libraries{};
  };
  const std::string reboot = "exit_windows(2, 0x80000000)";
  // sas.dll as the injector asks for it: from the system folder alone
  // (LOAD_LIBRARY_SEARCH_SYSTEM32 is 0x800 in the Windows headers), never searched for.
  const std::vector<platform::LibraryRequest> sas{{"sas.dll", 0x800}};
  const Case cases[] = {
      {SpecialAction::ctrl_alt_del, {}, "", {"find_send_sas", "send_sas"}, sas},
      {SpecialAction::ctrl_alt_del,
       {.sas_library_error = errors::mod_not_found},
       "no se pudo cargar sas.dll: No se puede encontrar el módulo especificado. (0x8007007E). Es la biblioteca que "
       "dispara Ctrl+Alt+Del y no está en todas las ediciones de Windows.",
       {"find_send_sas"},
       sas},
      {SpecialAction::ctrl_alt_del, {.sas_entry_missing = true}, "sas.dll no expone SendSAS", {"find_send_sas"}, sas},
      {SpecialAction::lock_workstation, {}, "", {"lock_workstation"}},
      {SpecialAction::lock_workstation,
       {.lock_error = errors::access_denied},
       "no se pudo bloquear la sesión: Acceso denegado. (0x80070005)",
       {"lock_workstation"}},
      // Logging off needs no privilege.
      {SpecialAction::logoff, {.privilege_failure = PrivilegeFailure{PrivilegeFailure::Step::open_token, errors::access_denied}},
       "", {"exit_windows(0, 0x80000000)"}},
      {SpecialAction::restart, {}, "", {"enable_shutdown_privilege", reboot}},
      {SpecialAction::shutdown, {}, "", {"enable_shutdown_privilege", "exit_windows(1, 0x80000000)"}},
      {SpecialAction::restart,
       {.privilege_failure = PrivilegeFailure{PrivilegeFailure::Step::open_token, errors::access_denied}},
       "abriendo el token del proceso: Acceso denegado. (0x80070005)",
       {"enable_shutdown_privilege"}},
      {SpecialAction::restart,
       {.privilege_failure = PrivilegeFailure{PrivilegeFailure::Step::lookup, errors::no_such_privilege}},
       "buscando SeShutdownPrivilege: No existe un privilegio especificado. (0x80070521)",
       {"enable_shutdown_privilege"}},
      {SpecialAction::shutdown,
       {.privilege_failure = PrivilegeFailure{PrivilegeFailure::Step::adjust, errors::privilege_not_held}},
       "habilitando el privilegio para apagar: El cliente no dispone de un privilegio requerido. (0x80070522)",
       {"enable_shutdown_privilege"}},
      {SpecialAction::restart,
       {.exit_error = errors::access_denied},
       "no se pudo reiniciar el equipo: Acceso denegado. (0x80070005)",
       {"enable_shutdown_privilege", reboot}},
      {SpecialAction::logoff,
       {.exit_error = errors::access_denied},
       "no se pudo cerrar la sesión el equipo: Acceso denegado. (0x80070005)",
       {"exit_windows(0, 0x80000000)"}},
  };
  for (const auto& c : cases) {
    control.set_script(c.script);
    control.clear_calls();
    const Status done = injector.special_action(c.action);
    const std::string what(wire_name(c.action));
    if (c.error.empty()) {
      EXPECT_TRUE(done) << what << ": " << done.error().to_string();
    } else {
      ASSERT_FALSE(done) << what;
      EXPECT_EQ(done.error().to_string(), c.error) << what;
    }
    EXPECT_EQ(control.calls(), c.calls) << what;
    EXPECT_EQ(control.library_requests(), c.libraries) << what;
  }
  EXPECT_TRUE(logs.contains("Ctrl+Alt+Del enviado"));
  EXPECT_TRUE(logs.contains("acción especial ejecutada"));
}

TEST(SpecialActionNames, WireAndVariantNames) {
  EXPECT_EQ(special_action_from_wire("lock_workstation"), SpecialAction::lock_workstation);
  EXPECT_EQ(special_action_from_wire("shutdown "), std::nullopt);
  EXPECT_EQ(variant_name(SpecialAction::ctrl_alt_del), "CtrlAltDel");
}

}  // namespace
}  // namespace quelto::agent::input
