#include "agent/session/terminal.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/session/bulk_text.hpp"
#include "agent/session/transcript.hpp"
#include "common/log.hpp"
#include "platform/command_runner.hpp"

namespace quelto::agent::session {

namespace {

constexpr std::string_view kTarget = "quelto_agent::session::terminal";
// Input the shell has not taken yet; beyond it the viewer is told the terminal is stuck
// instead of the agent holding its keystrokes without bound.
constexpr std::size_t kMaxPendingInput = 1 << 20;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Variables are one when their names agree under Unicode lower-casing, as Windows treats
// them without regard to case beyond ASCII.
class Environment {
 public:
  explicit Environment(std::vector<platform::EnvironmentVariable> vars) : vars_(std::move(vars)) {}

  platform::EnvironmentVariable* find(std::string_view name) {
    const auto key = simple_lower(name);
    for (auto& v : vars_) {
      if (simple_lower(v.name) == key) return &v;
    }
    return nullptr;
  }
  void set(const platform::EnvironmentVariable& var) {
    if (auto* existing = find(var.name)) {
      *existing = var;
    } else {
      vars_.push_back(var);
    }
  }
  std::vector<platform::EnvironmentVariable> take() { return std::move(vars_); }

 private:
  std::vector<platform::EnvironmentVariable> vars_;
};

// Feeds the viewer's keystrokes to the shell on a thread of its own, so a shell that
// does not read never holds the caller.
class InputPump {
 public:
  explicit InputPump(platform::ConsoleWriter writer) : writer_(std::move(writer)) {}

  Status push(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(Error(*failure_));
    if (closed_) return fail("la terminal está cerrada");
    if (pending_ + bytes.size() > kMaxPendingInput) return fail("la terminal no acepta más entrada");
    queue_.emplace_back(bytes.begin(), bytes.end());
    pending_ += bytes.size();
    wake_.notify_one();
    return {};
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_one();
  }

  void run() {
    for (;;) {
      std::vector<std::uint8_t> next;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (closed_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      auto written = writer_.write_all(next);
      std::lock_guard lock(mutex_);
      pending_ -= next.size();
      if (!written) {
        failure_ = written.error().to_string();
        queue_.clear();
        pending_ = 0;
        return;
      }
    }
  }

 private:
  platform::ConsoleWriter writer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t pending_ = 0;
  bool closed_ = false;
  std::optional<std::string> failure_;
};

TerminalOutput data_item(const std::string& term_id, std::uint64_t serial, std::span<const std::uint8_t> bytes) {
  TerminalOutput item;
  item.kind = TerminalOutput::Kind::data;
  item.term_id = term_id;
  item.serial = serial;
  item.data.assign(bytes.begin(), bytes.end());
  return item;
}

// The body of a terminal's reader thread: output until it ends, then the shell's exit.
void read_terminal_output(std::string term_id, std::uint64_t serial, platform::ConsoleReader reader,
                          platform::ConsoleChild child, std::shared_ptr<TerminalOutputQueue> output) {
  std::vector<std::uint8_t> buffer(kTerminalReadSize, 0);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n || *n == 0) break;
    if (!output->send_blocking(data_item(term_id, serial, std::span(buffer).first(*n)))) break;
  }
  auto code = child.wait();
  TerminalOutput exited;
  exited.kind = TerminalOutput::Kind::exited;
  exited.term_id = std::move(term_id);
  exited.serial = serial;
  if (code) exited.exit_code = *code;
  output->send_blocking(std::move(exited));
}

template <class F>
Status start_thread(F body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(Error::from_error_code(e.code()));
  }
}

}  // namespace

struct TerminalSession::Parts {
  std::string term_id;
  std::uint64_t serial = 0;
  std::optional<platform::PseudoConsole> console;
  std::shared_ptr<InputPump> input;
  std::unique_ptr<TerminalTranscript> transcript;
  std::uint32_t pid = 0;
};

std::string shell_program(std::string_view shell, const std::filesystem::path& system_folder) {
  using platform::SystemShell;
  if (shell.empty() || shell == "default" || shell == "powershell") {
    return platform::system_shell_path(SystemShell::powershell, system_folder).string();
  }
  if (shell == "cmd") return platform::system_shell_path(SystemShell::cmd, system_folder).string();
  return std::string(shell);
}

std::uint16_t clamp_cells(std::uint16_t cells) { return std::clamp<std::uint16_t>(cells, 1, kMaxTerminalCells); }

std::vector<platform::EnvironmentVariable> build_terminal_environment(
    std::vector<platform::EnvironmentVariable> own, const std::vector<platform::EnvironmentVariable>& machine,
    const std::vector<platform::EnvironmentVariable>& user) {
  Environment env(std::move(own));
  for (const auto& v : machine) {
    if (ascii_lower(v.name) != "username") env.set(v);
  }
  for (const auto& v : user) {
    if (ascii_lower(v.name) == "path") {
      if (auto* path = env.find("path")) {
        path->value += ";" + v.value;
        continue;
      }
    }
    env.set(v);
  }
  env.set({"TERM", "xterm-256color"});
  return env.take();
}

TerminalSession::TerminalSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

TerminalSession::~TerminalSession() {
  parts_->console->hang_up();
  parts_->input->close();
}

std::uint32_t TerminalSession::pid() const { return parts_->pid; }
std::uint64_t TerminalSession::serial() const { return parts_->serial; }

Status TerminalSession::write_input(std::span<const std::uint8_t> bytes) {
  parts_->transcript->record_input(bytes);
  return with_context(parts_->input->push(bytes), "escribiendo en la terminal");
}

Status TerminalSession::resize(std::uint16_t cols, std::uint16_t rows) {
  return with_context(parts_->console->resize({clamp_cells(cols), clamp_cells(rows)}), "no se pudo cambiar el tamaño");
}

Result<std::unique_ptr<TerminalSession>> open_terminal(const TerminalRequest& request, const TerminalContext& context,
                                                       std::uint64_t serial) {
  auto parts = std::make_unique<TerminalSession::Parts>();
  parts->term_id = request.term_id;
  parts->serial = serial;
  auto console = platform::PseudoConsole::open({clamp_cells(request.cols), clamp_cells(request.rows)});
  if (!console) return fail(std::move(console.error()).context("no se pudo abrir la terminal"));
  parts->console.emplace(std::move(*console));

  auto system_folder = platform::system_folder();
  if (!system_folder) return fail(std::move(system_folder.error()).context("no se pudo arrancar la shell"));
  platform::ShellCommand command;
  command.program = shell_program(request.shell, *system_folder);
  command.environment = build_terminal_environment(platform::own_environment(), platform::machine_registry_environment(),
                                                   platform::user_registry_environment());
  command.working_dir = context.working_dir;
  auto child = parts->console->spawn(command);
  if (!child) return fail(std::move(child.error()).context("no se pudo arrancar la shell"));
  parts->pid = child->pid().value_or(0);

  auto transcript = open_transcript(context.data_dir, request.term_id, context.viewer_id, request.elevated, *context.clock);
  if (!transcript) return fail(transcript.error());
  parts->transcript = std::move(*transcript);

  auto writer = parts->console->take_writer();
  if (!writer) return fail(std::move(writer.error()).context("no se pudo escribir en la terminal"));
  auto reader = parts->console->reader();
  if (!reader) return fail(std::move(reader.error()).context("no se pudo leer de la terminal"));

  parts->input = std::make_shared<InputPump>(std::move(*writer));
  if (auto started = start_thread([input = parts->input] { input->run(); }); !started) {
    return fail(std::move(started.error()).context("no se pudo escribir en la terminal"));
  }
  auto started = start_thread([term_id = request.term_id, serial, reader = std::move(*reader), child = std::move(*child),
                               output = context.output]() mutable {
    read_terminal_output(std::move(term_id), serial, std::move(reader), std::move(child), std::move(output));
  });
  if (!started) {
    parts->input->close();
    return fail(std::move(started.error()).context("no se pudo leer de la terminal"));
  }
  return std::make_unique<TerminalSession>(std::move(parts));
}

Result<std::uint32_t> TerminalTable::open(const TerminalRequest& request) {
  auto terminal = open_terminal(request, context_, next_serial_++);
  if (!terminal) return fail(terminal.error());
  const std::uint32_t pid = (*terminal)->pid();
  terminals_.insert_or_assign(request.term_id, std::move(*terminal));
  return pid;
}

bool TerminalTable::contains(std::string_view term_id) const { return terminals_.contains(term_id); }

Status TerminalTable::write_input(std::string_view term_id, std::span<const std::uint8_t> bytes) {
  const auto it = terminals_.find(term_id);
  if (it == terminals_.end()) return {};
  return it->second->write_input(bytes);
}

Status TerminalTable::resize(std::string_view term_id, std::uint16_t cols, std::uint16_t rows) {
  const auto it = terminals_.find(term_id);
  if (it == terminals_.end()) return {};
  return it->second->resize(cols, rows);
}

bool TerminalTable::close(std::string_view term_id) {
  const auto it = terminals_.find(term_id);
  if (it == terminals_.end()) return false;
  terminals_.erase(it);
  return true;
}

void TerminalTable::close_all() { terminals_.clear(); }

bool TerminalTable::take_output(const TerminalOutput& item) {
  const auto it = terminals_.find(item.term_id);
  if (it != terminals_.end() && it->second->serial() != item.serial) {
    log::debug(kTarget, "salida de una terminal ya reemplazada", {log::field("term", item.term_id)});
    return false;
  }
  if (item.kind == TerminalOutput::Kind::exited && it != terminals_.end()) terminals_.erase(it);
  return true;
}

}  // namespace quelto::agent::session
