#pragma once
// Installation of the agent as a Windows service: what a run with no arguments, or with
// "--instalar" anywhere on its command line, does instead of everything else. A console
// dialogue asks for administrator rights, copies the executable into the program folder,
// prepares a data folder that only SYSTEM and the administrators may use, generates the
// unattended-access password, creates the device identity, registers and starts the
// service "Quelto", waits briefly for it to register with the signaling server, and
// shows the data to pass on to whoever gives support.
//
// A data folder is adopted only when its descriptor is already what an installation
// leaves (agent/data_folder_access.hpp): anything else at its name, any other folder
// whoever owns it, a file or a link, is moved aside whole, unread, under a name nobody can
// take in advance, and a new folder made for SYSTEM and the administrators alone from its
// first instant. An adopted folder keeps only what the service itself can have written
// there: the store files and the service's own folders with all they hold, each a real one
// that the administrators or SYSTEM own (a file with a single name), and the device ID
// only with its key. The folder's descriptor is read back before anything is written into
// it, and each file the installation writes is handed to the administrators, the new
// access verifier before it replaces the old one. Any of these steps failing stops the
// installation; once the new verifier is in place, a failure shows its password.
//
// What is copied into the program folder is the running program itself, held from the
// start of the elevated run, never whatever has its name by the time of the copy; the
// system tools are started by their absolute path in the system folder.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/options.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "crypto/verifier.hpp"
#include "platform/command_runner.hpp"
#include "platform/elevation.hpp"
#include "platform/folder_owner.hpp"
#include "platform/known_folders.hpp"
#include "platform/protected_folder.hpp"
#include "platform/running_program.hpp"

namespace quelto::agent {

inline constexpr std::string_view kInstallTarget = "quelto_agent::instalar";
inline constexpr std::string_view kServiceName = "Quelto";
inline constexpr std::string_view kServiceDisplayName = "Quelto - acceso remoto";
inline constexpr std::string_view kServiceDescription =
    "Mantiene el equipo accesible para soporte. En reposo no captura ni transmite nada.";
inline constexpr std::size_t kAccessPasswordLength = 32;
inline constexpr std::chrono::milliseconds kRegistrationPollPeriod{500};
inline constexpr std::chrono::seconds kRegistrationWait{45};
// After `sc delete`, before the service is created again.
inline constexpr std::chrono::seconds kServiceRemovalPause{2};
// After `sc stop`, before the executable of a running service is copied over: the
// service manager needs a moment to end the process and release its file.
inline constexpr std::chrono::seconds kServiceStopPause{2};

struct InstallPaths {
  std::filesystem::path program_dir;  // "Quelto" in ProgramFiles (or "C:\Program Files")
  std::filesystem::path executable;   // "quelto-agent.exe" in the program folder
  std::filesystem::path data_dir;     // "Quelto" in ProgramData (or "C:\ProgramData")
};

InstallPaths install_paths(const platform::Environment& environment);

// The service's command line: the installed executable with `--signal`, `--data-dir` and
// `--actualizaciones`, each path and URL in plain double quotes.
std::string service_command_line(const std::filesystem::path& executable, std::string_view signal_url,
                                 const std::filesystem::path& data_dir, std::string_view update_url);

// What the installation acts through (tests put recording fakes in their place).
struct InstallSeams {
  platform::Environment environment;
  platform::Elevation& elevation;
  platform::CommandRunner& runner;
  platform::FolderAccessReader& access;
  platform::ProtectedFolders& folders;
  // For the elevation request: the path Windows is asked to start elevated.
  std::function<Result<std::filesystem::path>()> current_executable;
  // For the copy, in the elevated run.
  std::function<Result<std::unique_ptr<platform::RunningProgram>>()> hold_running_program;
  std::function<Result<std::filesystem::path>()> system_folder;
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  const MonotonicClock& clock;
  std::function<void(std::chrono::milliseconds)> sleep;
  crypto::KdfParams kdf_params = crypto::kCredentialKdfParams;
  // Written into the service's command line: the built-in endpoints, never the options
  // of the installing process.
  std::string service_signal = std::string(kBuiltinSignal);
  std::string service_update_url = QUELTO_DEFAULT_UPDATE_URL;
};

// The whole dialogue. Returns the exit code: 0 when installed or when the elevated copy
// has been requested; 1 after a failure, once it has been shown on standard error and
// the user has pressed Enter.
int run_installation(const InstallSeams& seams);

// The agent's installation on this system. After a failure it ends the process itself
// with exit code 1.
boost::asio::awaitable<Status> install_agent();

}  // namespace quelto::agent
