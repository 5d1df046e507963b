#pragma once
// Child processes for the installer (the service tool `sc` and the access tool `icacls`),
// and the path of the running executable.
//
// A child runs with its standard input, output and error on pipes, so nothing it writes
// reaches the console; the caller waits for its end and gets both outputs and the exit
// code. On Windows the arguments are joined into one command line quoted by the usual
// rules (`windows_command_line`), so a program that reads its command line the standard
// way receives each argument unchanged. On this machine the stand-in starts the named
// program from PATH; a program that does not exist fails to start, as on Windows.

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
  // Runs the program to its end. The error: it could not be started, or it outlived the
  // time limit (it is then killed).
  virtual Result<CommandOutput> run(const std::string& program, std::span<const std::string> args) = 0;
};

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
