#pragma once
// Terminals: shells on a pseudo-console that the viewer opens, types into, resizes and
// closes through control messages. Each terminal has a reader thread that hands its output
// to the session's terminal-output queue (the service loop sends it on as `term.data`,
// then `term.close` when the shell has ended), a writer thread that feeds the viewer's
// keystrokes to the shell, and a transcript of what the viewer typed.
//
// Nothing here blocks the caller on the shell: input goes through the terminal's own
// writer, and closing a terminal never waits for its reader (which may be blocked on a
// full output queue).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_queue.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "platform/pty.hpp"

namespace quelto::agent::session {

inline constexpr std::size_t kTerminalOutputCapacity = 256;
inline constexpr std::size_t kTerminalReadSize = 8192;
inline constexpr std::uint16_t kMaxTerminalCells = 1000;

// What `term.open` asks for.
struct TerminalRequest {
  std::string term_id;
  std::string shell;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool elevated = false;
};

// One item of the terminal-output queue. `serial` tells apart terminals that used the
// same `term_id` one after the other.
struct TerminalOutput {
  enum class Kind : std::uint8_t { data, exited };
  Kind kind = Kind::data;
  std::string term_id;
  std::uint64_t serial = 0;
  std::vector<std::uint8_t> data;          // data: 1 to 8192 bytes of output
  std::optional<std::uint32_t> exit_code;  // exited: absent when waiting for the shell failed
};

using TerminalOutputQueue = BoundedQueue<TerminalOutput>;

// What the session gives every terminal it opens.
struct TerminalContext {
  std::filesystem::path data_dir;                    // the transcripts go to its "auditoria"
  std::string viewer_id;                             // named in the transcript header
  std::optional<std::filesystem::path> working_dir;  // the agent account's profile folder
  std::shared_ptr<TerminalOutputQueue> output;
  const WallClock* clock = &system_wall_clock();
};

// The program a `shell` name starts: "", "default" and "powershell" start PowerShell,
// "cmd" the command interpreter, both by their absolute path under `system_folder`
// (platform::system_shell_path), never by a name searched along the PATH; anything else
// is the viewer's program name, passed on unchanged.
std::string shell_program(std::string_view shell, const std::filesystem::path& system_folder);

// 0 becomes 1, above 1000 becomes 1000.
std::uint16_t clamp_cells(std::uint16_t cells);

// The shell's environment: the agent's own, then the machine variables (USERNAME
// excepted), then the user variables (a user Path appended to the Path so far with ";"),
// then TERM=xterm-256color. Names match without regard to case.
std::vector<platform::EnvironmentVariable> build_terminal_environment(
    std::vector<platform::EnvironmentVariable> own, const std::vector<platform::EnvironmentVariable>& machine,
    const std::vector<platform::EnvironmentVariable>& user);

class TerminalSession {
 public:
  struct Parts;
  explicit TerminalSession(std::unique_ptr<Parts> parts);
  // Hangs the pseudo-console up (the shell's process group ends) and stops the writer.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  std::uint32_t pid() const;
  std::uint64_t serial() const;
  // Records the input in the transcript and queues it for the shell. Fails, under
  // "escribiendo en la terminal", when the shell's input has failed or is too far behind.
  Status write_input(std::span<const std::uint8_t> bytes);
  // Fails with "no se pudo cambiar el tamaño: {cause}".
  Status resize(std::uint16_t cols, std::uint16_t rows);

 private:
  std::unique_ptr<Parts> parts_;
};

// Starts the shell and its reader and writer threads.
Result<std::unique_ptr<TerminalSession>> open_terminal(const TerminalRequest& request, const TerminalContext& context,
                                                       std::uint64_t serial);

// The session's open terminals by `term_id`: what the control handler drives and what the
// service loop consults for every output item.
class TerminalTable {
 public:
  explicit TerminalTable(TerminalContext context) : context_(std::move(context)) {}

  // Opens a terminal; one already open under the same id is closed and replaced (its late
  // output is recognised by its serial and never reaches the new one). The shell's pid.
  Result<std::uint32_t> open(const TerminalRequest& request);
  bool contains(std::string_view term_id) const;
  // Input or resize for a terminal that is not open succeeds without doing anything.
  Status write_input(std::string_view term_id, std::span<const std::uint8_t> bytes);
  Status resize(std::string_view term_id, std::uint16_t cols, std::uint16_t rows);
  // Closes the terminal; false when none was open under that id.
  bool close(std::string_view term_id);
  void close_all();
  std::size_t size() const { return terminals_.size(); }

  // For the service loop: whether an output item is to be sent to the viewer. An item of a
  // terminal that was replaced under the same id is not; the exit of the open terminal
  // removes it from the table.
  bool take_output(const TerminalOutput& item);

 private:
  TerminalContext context_;
  std::uint64_t next_serial_ = 1;
  std::map<std::string, std::unique_ptr<TerminalSession>, std::less<>> terminals_;
};

}  // namespace quelto::agent::session
