#pragma once
// Child processes for the installer (the service tool and the access tool of the Windows
// system folder), and the path of the running executable.
//
// A program is always named by its absolute path and never searched for: Windows looks
// for a program named without a folder first in the folder the running executable was
// loaded from, which for an installer elevated from a user's Downloads folder is a folder
// that user can write, so a planted "sc.exe" beside it would run as administrator. The
// tools are taken from the system folder that `system_folder` reports, and run with it
// as their working folder.
//
// A child runs with its standard input, output and error on pipes, so nothing it writes
// reaches the console; the caller waits for its end and gets both outputs and the exit
// code. On Windows the program goes to CreateProcessW as the application name (no search)
// and the arguments are joined into one command line quoted by the usual rules
// (`windows_command_line`), so a program that reads its command line the standard way
// receives each argument unchanged. On this machine the stand-in starts the program at
// that path with posix_spawn; a program that does not exist fails to start, as on
// Windows.

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quelto::platform {

// A child still running after this long is killed and its run fails: a hung tool must
// never hold up the agent.
inline constexpr std::chrono::seconds kChildProcessTimeLimit{120};

struct CommandOutput {
  int exit_code = 0;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program`, an absolute path, in `working_folder` to its end. The error: the path
  // is not absolute, the program could not be started, or it outlived the time limit (it
  // is then killed).
  virtual Result<CommandOutput> run(const std::filesystem::path& program, std::span<const std::string> args,
                                    const std::filesystem::path& working_folder) = 0;
};

// The Windows system folder, where the system's own tools live (GetSystemDirectoryW). This
// machine's stand-in: "/usr/sbin", which has no Windows tool, so a run of one fails as
// Windows fails for a missing program. The error is the system's, without context.
Result<std::filesystem::path> system_folder();

// The process's runner, with kChildProcessTimeLimit.
CommandRunner& system_command_runner();
std::unique_ptr<CommandRunner> make_command_runner(std::chrono::milliseconds time_limit);

// One argument as the standard Windows command-line reader gives it back: unchanged when
// it needs no quotes, otherwise in double quotes with backslashes doubled before a quote
// and at the end. `always_quote` puts quotes around any text.
std::string quote_windows_argument(std::string_view argument, bool always_quote = false);

// The command line a Windows child is started with: the program, then each argument.
std::string windows_command_line(std::string_view program, std::span<const std::string> args);

// The running executable's path, as the system names it at the time of the call.
Result<std::filesystem::path> current_executable();

}  // namespace quelto::platform
