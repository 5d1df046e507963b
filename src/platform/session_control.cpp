#include "platform/session_control.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "common/log.hpp"
#include "platform/test_knobs.hpp"

namespace quelto::platform {

namespace {

constexpr std::string_view kTarget = "quelto_agent::platform::session_control";

// The system's own wording for the codes this layer can produce; Windows words them
// in the installed language, which on the agent's machines is Spanish.
std::string_view system_message(std::uint32_t code) {
  switch (code) {
    case 0: return "La operación se completó correctamente.";
    case 5: return "Acceso denegado.";
    case 126: return "No se puede encontrar el módulo especificado.";
    case 1313: return "No existe un privilegio especificado.";
    case 1314: return "El cliente no dispone de un privilegio requerido.";
    default: return "Error desconocido.";
  }
}

}  // namespace

std::uint32_t WindowsError::hresult() const {
  if (code == 0) return 0;
  return 0x80070000u | (code & 0xFFFFu);
}

std::string WindowsError::to_string() const {
  return fmt::format("{} (0x{:08X})", system_message(code), hresult());
}

void SimulatedSessionControl::record(std::string call) {
  log::info(kTarget, "acción de sesión simulada", {log::field("llamada", call)});
  calls_.push_back(std::move(call));
}

std::expected<bool, WindowsError> SimulatedSessionControl::find_send_sas(const LibraryRequest& library) {
  std::lock_guard lock(mutex_);
  record("find_send_sas");
  libraries_.push_back(library);
  if (script_.sas_library_error) return std::unexpected(*script_.sas_library_error);
  return !script_.sas_entry_missing;
}

void SimulatedSessionControl::send_sas() {
  std::lock_guard lock(mutex_);
  record("send_sas");
}

WindowsStatus SimulatedSessionControl::lock_workstation() {
  std::lock_guard lock(mutex_);
  record("lock_workstation");
  if (script_.lock_error) return std::unexpected(*script_.lock_error);
  return {};
}

std::expected<void, PrivilegeFailure> SimulatedSessionControl::enable_shutdown_privilege() {
  std::lock_guard lock(mutex_);
  record("enable_shutdown_privilege");
  if (script_.privilege_failure) return std::unexpected(*script_.privilege_failure);
  return {};
}

WindowsStatus SimulatedSessionControl::exit_windows(std::uint32_t flags, std::uint32_t reason) {
  std::lock_guard lock(mutex_);
  record(fmt::format("exit_windows({}, 0x{:08X})", flags, reason));
  if (script_.exit_error) return std::unexpected(*script_.exit_error);
  return {};
}

WindowsStatus SimulatedSessionControl::block_input(bool block) {
  std::lock_guard lock(mutex_);
  record(fmt::format("block_input({})", block));
  if (script_.block_error) return std::unexpected(*script_.block_error);
  blocked_ = block;
  return {};
}

std::vector<std::string> SimulatedSessionControl::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<LibraryRequest> SimulatedSessionControl::library_requests() const {
  std::lock_guard lock(mutex_);
  return libraries_;
}

void SimulatedSessionControl::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  libraries_.clear();
}

bool SimulatedSessionControl::input_blocked() const {
  std::lock_guard lock(mutex_);
  return blocked_;
}

void SimulatedSessionControl::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

SessionControl& system_session_control() {
  static SimulatedSessionControl& instance = []() -> SimulatedSessionControl& {
    static SimulatedSessionControl control;
    // For end-to-end tests only: an edition of Windows without "sas.dll".
    if (test_knobs().without_sas) {
      control.set_script({.sas_library_error = windows_errors::mod_not_found});
    }
    return control;
  }();
  return instance;
}

}  // namespace quelto::platform
