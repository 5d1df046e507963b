#pragma once
// Windows session control: the secure attention sequence (SendSAS from "sas.dll", taken
// from the system folder only), locking the workstation, logging off, restarting and
// shutting down (ExitWindowsEx with the shutdown privilege) and blocking local input
// (BlockInput). The stand-in on this machine records and logs each call and acts on
// nothing; it can be told to fail the way Windows does.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quelto::platform {

// A Windows last-error code.
struct WindowsError {
  std::uint32_t code = 0;

  // The code as an HRESULT (0x8007 followed by its low 16 bits).
  std::uint32_t hresult() const;
  // The system's message for the code followed by the HRESULT, as the agent shows
  // Windows errors.
  std::string to_string() const;
  bool operator==(const WindowsError&) const = default;
};

// Codes the stand-in uses when told to fail.
namespace windows_errors {
inline constexpr WindowsError access_denied{5};
inline constexpr WindowsError mod_not_found{126};
inline constexpr WindowsError no_such_privilege{1313};
inline constexpr WindowsError privilege_not_held{1314};
}  // namespace windows_errors

using WindowsStatus = std::expected<void, WindowsError>;

// A library to load by name, and the search flags Windows is given for it.
struct LibraryRequest {
  std::string name;
  std::uint32_t search = 0;
  bool operator==(const LibraryRequest&) const = default;
};

// The step of enabling the shutdown privilege that failed.
struct PrivilegeFailure {
  enum class Step : std::uint8_t {
    open_token,  // OpenProcessToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY)
    lookup,      // LookupPrivilegeValueW("SeShutdownPrivilege")
    adjust,      // AdjustTokenPrivileges(SE_PRIVILEGE_ENABLED)
  };
  Step step;
  WindowsError error;
  bool operator==(const PrivilegeFailure&) const = default;
};

namespace exit_flags {
inline constexpr std::uint32_t logoff = 0;
inline constexpr std::uint32_t shutdown = 1;
inline constexpr std::uint32_t reboot = 2;
inline constexpr std::uint32_t reason_planned = 0x80000000;
}  // namespace exit_flags

class SessionControl {
 public:
  virtual ~SessionControl() = default;

  // LoadLibraryExW(library.name, nullptr, library.search), which then stays loaded, and
  // GetProcAddress("SendSAS"): true when the entry exists, false when the library lacks it.
  // The caller chooses where the library may come from (platform/library_search.hpp).
  virtual std::expected<bool, WindowsError> find_send_sas(const LibraryRequest& library) = 0;
  // SendSAS(FALSE), after find_send_sas found it; Windows reports nothing back.
  virtual void send_sas() = 0;
  virtual WindowsStatus lock_workstation() = 0;
  // Enables SeShutdownPrivilege for the process; the token is always closed again.
  virtual std::expected<void, PrivilegeFailure> enable_shutdown_privilege() = 0;
  virtual WindowsStatus exit_windows(std::uint32_t flags, std::uint32_t reason) = 0;
  virtual WindowsStatus block_input(bool block) = 0;
};

// The stand-in: every call is recorded (`calls()`) and logged; failures are scripted
// through the public fields, which stay in force until changed.
class SimulatedSessionControl final : public SessionControl {
 public:
  std::expected<bool, WindowsError> find_send_sas(const LibraryRequest& library) override;
  void send_sas() override;
  WindowsStatus lock_workstation() override;
  std::expected<void, PrivilegeFailure> enable_shutdown_privilege() override;
  WindowsStatus exit_windows(std::uint32_t flags, std::uint32_t reason) override;
  WindowsStatus block_input(bool block) override;

  // The calls made so far, e.g. "send_sas", "exit_windows(2, 0x80000000)", "block_input(true)".
  std::vector<std::string> calls() const;
  // The libraries asked for so far, as the callers asked for them.
  std::vector<LibraryRequest> library_requests() const;
  // Forgets the calls and the library requests.
  void clear_calls();
  // What the last successful block_input left in force.
  bool input_blocked() const;

  struct Script {
    std::optional<WindowsError> sas_library_error{};  // "sas.dll" cannot be loaded
    bool sas_entry_missing = false;                  // the library has no SendSAS
    std::optional<WindowsError> lock_error{};
    std::optional<PrivilegeFailure> privilege_failure{};
    std::optional<WindowsError> exit_error{};
    std::optional<WindowsError> block_error{};
  };
  void set_script(Script script);

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> calls_;
  std::vector<LibraryRequest> libraries_;
  bool blocked_ = false;
};

// The process-wide session control. In builds made for tests, a non-empty
// QUELTO_PRUEBAS_SIN_SAS makes it a Windows without "sas.dll" (platform/test_knobs.hpp).
SessionControl& system_session_control();

}  // namespace quelto::platform
