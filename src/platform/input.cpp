#include "platform/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "common/log.hpp"

namespace quelto::platform {

namespace {

constexpr std::string_view kTarget = "quelto_agent::platform::input";

// The records of one call as a single word, "m:dx,dy,data,0xFLAGS" for the mouse and
// "k:0xSCAN,0xFLAGS" for the keyboard, joined by ";", so that the trace shows exactly
// what Windows would have been given.
std::string describe(std::span<const InputRecord> records) {
  std::string out;
  for (const InputRecord& r : records) {
    if (!out.empty()) out += ';';
    if (r.type == InputRecord::Type::mouse) {
      fmt::format_to(std::back_inserter(out), "m:{},{},{},0x{:04X}", r.dx, r.dy, r.mouse_data, r.flags);
    } else {
      fmt::format_to(std::back_inserter(out), "k:0x{:04X},0x{:04X}", r.scan_code, r.flags);
    }
  }
  return out;
}

}  // namespace

VirtualScreen SimulatedInputSystem::virtual_screen() {
  std::lock_guard lock(mutex_);
  return screen_;
}

std::uint32_t SimulatedInputSystem::send_input(std::span<const InputRecord> records) {
  std::lock_guard lock(mutex_);
  const auto sent = static_cast<std::uint32_t>(records.size());
  const std::uint32_t accepted = std::min(sent, accept_limit_.value_or(sent));
  accept_limit_.reset();

  calls_.emplace_back(records.begin(), records.end());
  if (calls_.size() > kRemembered) calls_.pop_front();
  accepted_.insert(accepted_.end(), records.begin(), records.begin() + accepted);
  while (accepted_.size() > kRemembered) accepted_.pop_front();

  if (log::enabled(kTarget, log::Level::trace)) {
    log::trace(kTarget, "entrada simulada",
               {log::field("registros", sent), log::field("aceptados", accepted), log::field("detalle", describe(records)),
                log::field("pantalla", fmt::format("{},{},{},{}", screen_.left, screen_.top, screen_.width, screen_.height))});
  }
  return accepted;
}

void SimulatedInputSystem::set_virtual_screen(VirtualScreen screen) {
  std::lock_guard lock(mutex_);
  screen_ = screen;
}

void SimulatedInputSystem::accept_only_next(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  accept_limit_ = count;
}

std::vector<std::vector<InputRecord>> SimulatedInputSystem::take_calls() {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<InputRecord>> out(std::make_move_iterator(calls_.begin()), std::make_move_iterator(calls_.end()));
  calls_.clear();
  return out;
}

std::vector<InputRecord> SimulatedInputSystem::accepted() const {
  std::lock_guard lock(mutex_);
  return {accepted_.begin(), accepted_.end()};
}

namespace {

SimulatedInputSystem& simulated_input() {
  static SimulatedInputSystem instance;
  return instance;
}

}  // namespace

InputSystem& system_input() { return simulated_input(); }

void set_simulated_virtual_screen(VirtualScreen screen) { simulated_input().set_virtual_screen(screen); }

}  // namespace quelto::platform
