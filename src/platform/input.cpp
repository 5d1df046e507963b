#include "platform/input.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace quelto::platform {

namespace {
constexpr std::string_view kTarget = "quelto_agent::platform::input";
}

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

  log::trace(kTarget, "entrada simulada", {log::field("registros", sent), log::field("aceptados", accepted)});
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

InputSystem& system_input() {
  static SimulatedInputSystem instance;
  return instance;
}

}  // namespace quelto::platform
