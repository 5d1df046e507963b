#pragma once
// The pseudo-console: a shell attached to a terminal of a given size, its output to read,
// its input to write. On Windows this is the pseudo-console facility; on this machine a
// POSIX pseudo-terminal, where the paths of the Windows shells (`system_shell_path`) start
// /bin/sh.
//
// Lifetime: the console's master side stays open while any of the console, its reader or
// its writer is alive. Dropping the PseudoConsole hangs the terminal up: the shell's
// process group is ended, and a reader or writer blocked on the terminal returns at once.
// The parent never keeps the slave side, and no descriptor leaks into other children.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quelto::platform {

struct ConsoleSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// One environment variable of a shell, as written by its source.
struct EnvironmentVariable {
  std::string name;
  std::string value;
};

struct ShellCommand {
  // A path, which on Windows goes to CreateProcessW as the application name and is not
  // searched for, or a name looked up on the PATH of `environment`.
  std::string program;
  std::vector<EnvironmentVariable> environment;  // the shell's whole environment
  std::optional<std::filesystem::path> working_dir;
};

namespace detail {
struct ConsoleState;
}

// The shell process. Waiting reaps it; until then the console can still end its group.
class ConsoleChild {
 public:
  explicit ConsoleChild(std::shared_ptr<detail::ConsoleState> state) : state_(std::move(state)) {}
  // The shell's process id; nullopt when unknown.
  std::optional<std::uint32_t> pid() const;
  // Blocks until the shell has ended; its exit code (128 + signal number when killed).
  Result<std::uint32_t> wait();

 private:
  std::shared_ptr<detail::ConsoleState> state_;
};

// Reads the shell's output; 0 bytes at its end or once the console is hung up.
class ConsoleReader {
 public:
  explicit ConsoleReader(std::shared_ptr<detail::ConsoleState> state) : state_(std::move(state)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  std::shared_ptr<detail::ConsoleState> state_;
};

// Writes into the shell's input; blocks while the terminal's input buffer is full and
// fails once the console is hung up.
class ConsoleWriter {
 public:
  explicit ConsoleWriter(std::shared_ptr<detail::ConsoleState> state) : state_(std::move(state)) {}
  Status write_all(std::span<const std::uint8_t> bytes);

 private:
  std::shared_ptr<detail::ConsoleState> state_;
};

class PseudoConsole {
 public:
  static Result<PseudoConsole> open(ConsoleSize size);

  PseudoConsole(PseudoConsole&&) noexcept = default;
  PseudoConsole& operator=(PseudoConsole&& other) noexcept;
  PseudoConsole(const PseudoConsole&) = delete;
  PseudoConsole& operator=(const PseudoConsole&) = delete;
  ~PseudoConsole();

  // Starts the command on the terminal, as the leader of a new session whose controlling
  // terminal it is. At most one command per console.
  Result<ConsoleChild> spawn(const ShellCommand& command);
  Result<ConsoleWriter> take_writer();
  Result<ConsoleReader> reader();
  Status resize(ConsoleSize size);

  // Ends the shell's process group and releases readers and writers; also done on drop.
  void hang_up();

 private:
  explicit PseudoConsole(std::shared_ptr<detail::ConsoleState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ConsoleState> state_;
  bool writer_taken_ = false;
};

// The shells Windows brings, by their absolute path under the system folder
// (`system_folder`, command_runner.hpp): "<system folder>\WindowsPowerShell\v1.0\powershell.exe"
// and "<system folder>\cmd.exe". Started by bare name, either would be looked for along
// the PATH, whose folders users may be able to write, and a planted one would run with
// the agent's rights.
enum class SystemShell : std::uint8_t { powershell, cmd };
std::filesystem::path system_shell_path(SystemShell shell, const std::filesystem::path& system_folder);

// The program a command's program stands for on this machine: the path of a Windows
// shell under the system folder starts /bin/sh; anything else, bare Windows names
// included, stays as it is.
std::string native_shell_program(const std::string& program);

// The agent process's own environment, in its order.
std::vector<EnvironmentVariable> own_environment();

// The machine-wide and per-user environment values of the registry, in enumeration
// order (REG_EXPAND_SZ already expanded from the agent's environment). This machine has
// no registry: both are empty.
std::vector<EnvironmentVariable> machine_registry_environment();
std::vector<EnvironmentVariable> user_registry_environment();

}  // namespace quelto::platform
