#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/command_runner.hpp"

extern char** environ;

namespace quelto::platform {

namespace detail {

// What the console, its child, reader and writer share. The master side and the hang-up
// signal live as long as any of them.
struct ConsoleState {
  int master = -1;  // non-blocking; readers and writers wait with poll()
  int hangup = -1;  // eventfd that turns readable, for good, once the console hangs up
  std::string slave_path;

  std::mutex mutex;  // guards the fields below
  pid_t pid = -1;
  bool reaped = false;
  bool hung_up = false;

  // The last holder is gone and nobody waited for the shell (opening the terminal failed
  // after it started): the hang-up has killed its group, so reap it here.
  ~ConsoleState() {
    if (pid > 0 && !reaped) reap_killed(pid);
    if (master >= 0) ::close(master);
    if (hangup >= 0) ::close(hangup);
  }

  static void reap_killed(pid_t pid) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    // Not gone yet (a killed process may take a moment to leave the kernel): wait on a
    // thread of its own rather than holding up whoever dropped the console.
    try {
      std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the shell stays a zombie until the agent ends.
    }
  }
};

}  // namespace detail

namespace {

using detail::ConsoleState;

Error last_error() { return Error::from_errno(errno); }

struct winsize to_winsize(ConsoleSize size) {
  struct winsize ws {};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  return ws;
}

// Waits until `events` are ready on the master side; false once the console hung up.
bool wait_for_master(const ConsoleState& state, short events) {
  std::array<pollfd, 2> fds{{{state.master, events, 0}, {state.hangup, POLLIN, 0}}};
  for (;;) {
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    return true;
  }
}

bool has_slash(const std::string& s) { return s.find('/') != std::string::npos; }

const std::string* find_variable(const std::vector<EnvironmentVariable>& env, std::string_view name) {
  for (const auto& v : env) {
    if (v.name == name) return &v.value;
  }
  return nullptr;
}

// The program's path, searched on the PATH of the shell's own environment.
Result<std::string> locate_program(const std::string& program, const std::vector<EnvironmentVariable>& env) {
  if (program.empty()) return fail(Error::from_errno(ENOENT));
  if (has_slash(program)) return program;
  const std::string* path = find_variable(env, "PATH");
  const std::string dirs = path != nullptr ? *path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(Error::from_errno(ENOENT));
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void exec_in_child(int slave, int report, const char* program, char* const* argv, char* const* envp,
                                const char* working_dir) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  int err = 0;
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0) err = errno;
  if (err == 0) {
    for (int fd = 0; fd < 3; ++fd) {
      if (dup2(slave, fd) < 0) err = errno;
    }
  }
  if (err == 0) {
    if (slave > 2) close(slave);
    if (working_dir != nullptr && chdir(working_dir) != 0) {
      // A missing working folder leaves the shell where the agent runs.
    }
    execve(program, argv, envp);
    err = errno;
  }
  ssize_t unused = write(report, &err, sizeof err);
  (void)unused;
  _exit(127);
}

}  // namespace

std::optional<std::uint32_t> ConsoleChild::pid() const {
  std::lock_guard lock(state_->mutex);
  if (state_->pid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(state_->pid);
}

Result<std::uint32_t> ConsoleChild::wait() {
  pid_t pid;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pid <= 0 || state_->reaped) return fail(Error::from_errno(ECHILD));
    pid = state_->pid;
  }
  // Wait without reaping, so the process group cannot be reused while hang_up may still
  // signal it; then reap under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(last_error());
  }
  std::lock_guard lock(state_->mutex);
  int status = 0;
  const pid_t reaped = ::waitpid(pid, &status, 0);
  state_->reaped = true;
  if (reaped != pid) return fail(last_error());
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return static_cast<std::uint32_t>(status);
}

Result<std::size_t> ConsoleReader::read(std::span<std::uint8_t> out) {
  for (;;) {
    if (!wait_for_master(*state_, POLLIN)) return std::size_t{0};
    const ssize_t n = ::read(state_->master, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EINTR) continue;
    // EIO: every slave descriptor is closed, the output has ended.
    if (errno == EIO) return std::size_t{0};
    return fail(last_error());
  }
}

Status ConsoleWriter::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!wait_for_master(*state_, POLLOUT)) return fail("la terminal está cerrada");
    const ssize_t n = ::write(state_->master, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<PseudoConsole> PseudoConsole::open(ConsoleSize size) {
  auto state = std::make_shared<ConsoleState>();
  state->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (state->master < 0) return fail(last_error());
  if (::grantpt(state->master) != 0 || ::unlockpt(state->master) != 0) return fail(last_error());
  std::array<char, 128> name{};
  if (::ptsname_r(state->master, name.data(), name.size()) != 0) return fail(last_error());
  state->slave_path = name.data();
  const struct winsize ws = to_winsize(size);
  if (::ioctl(state->master, TIOCSWINSZ, &ws) != 0) return fail(last_error());
  const int flags = ::fcntl(state->master, F_GETFL);
  if (flags < 0 || ::fcntl(state->master, F_SETFL, flags | O_NONBLOCK) != 0) return fail(last_error());
  state->hangup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->hangup < 0) return fail(last_error());
  return PseudoConsole(std::move(state));
}

PseudoConsole& PseudoConsole::operator=(PseudoConsole&& other) noexcept {
  if (this != &other) {
    hang_up();
    state_ = std::move(other.state_);
    writer_taken_ = other.writer_taken_;
  }
  return *this;
}

PseudoConsole::~PseudoConsole() { hang_up(); }

Result<ConsoleChild> PseudoConsole::spawn(const ShellCommand& command) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pid > 0 || state_->hung_up) return fail(Error::from_errno(EBUSY));
  }
  auto program = locate_program(native_shell_program(command.program), command.environment);
  if (!program) return fail(program.error());

  // Everything the child needs is built before fork: after it only exec-safe calls.
  std::vector<std::string> env_text;
  env_text.reserve(command.environment.size());
  for (const auto& v : command.environment) env_text.push_back(v.name + "=" + v.value);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = *program;
  std::array<char*, 2> argv{arg0.data(), nullptr};
  const std::string cwd = command.working_dir ? command.working_dir->string() : std::string();

  const int slave = ::open(state_->slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(last_error());
  std::array<int, 2> report{-1, -1};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) {
    const Error e = last_error();
    ::close(slave);
    return fail(e);
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    exec_in_child(slave, report[1], program->c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str());
  }
  const int fork_errno = errno;
  ::close(slave);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(Error::from_errno(fork_errno));
  }

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return fail(Error::from_errno(child_errno));
  }

  std::lock_guard lock(state_->mutex);
  state_->pid = pid;
  return ConsoleChild(state_);
}

Result<ConsoleWriter> PseudoConsole::take_writer() {
  if (writer_taken_) return fail("la entrada de la terminal ya fue tomada");
  writer_taken_ = true;
  return ConsoleWriter(state_);
}

Result<ConsoleReader> PseudoConsole::reader() { return ConsoleReader(state_); }

Status PseudoConsole::resize(ConsoleSize size) {
  const struct winsize ws = to_winsize(size);
  if (::ioctl(state_->master, TIOCSWINSZ, &ws) != 0) return fail(last_error());
  return {};
}

void PseudoConsole::hang_up() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->hung_up) return;
  state_->hung_up = true;
  // The shell is the leader of its own process group; while it is not reaped its id
  // cannot name anything else.
  if (state_->pid > 0 && !state_->reaped) ::kill(-state_->pid, SIGKILL);
  const std::uint64_t one = 1;
  ssize_t unused = ::write(state_->hangup, &one, sizeof one);
  (void)unused;
}

std::filesystem::path system_shell_path(SystemShell shell, const std::filesystem::path& system_folder) {
  switch (shell) {
    case SystemShell::powershell: return system_folder / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    case SystemShell::cmd: return system_folder / "cmd.exe";
  }
  return {};
}

std::string native_shell_program(const std::string& program) {
  // Only the exact paths: nothing of the viewer's choosing becomes /bin/sh by resemblance.
  if (const auto folder = system_folder()) {
    for (const SystemShell shell : {SystemShell::powershell, SystemShell::cmd}) {
      if (program == system_shell_path(shell, *folder).string()) return "/bin/sh";
    }
  }
  return program;
}

std::vector<EnvironmentVariable> own_environment() {
  std::vector<EnvironmentVariable> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=', entry.empty() ? 0 : 1);
    if (eq == std::string_view::npos) continue;
    out.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
  }
  return out;
}

std::vector<EnvironmentVariable> machine_registry_environment() { return {}; }
std::vector<EnvironmentVariable> user_registry_environment() { return {}; }

}  // namespace quelto::platform
