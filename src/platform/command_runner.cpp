#include "platform/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace quelto::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Reads whatever is ready on the open pipes; a pipe that reports its end is closed.
void drain_ready(std::array<UniqueFd*, 2> pipes, std::array<std::string*, 2> sinks, int timeout_ms) {
  std::array<pollfd, 2> polls{};
  std::array<std::size_t, 2> which{};
  nfds_t count = 0;
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    if (pipes[i]->get() < 0) continue;
    polls[count] = pollfd{pipes[i]->get(), POLLIN, 0};
    which[count++] = i;
  }
  if (::poll(polls.data(), count, timeout_ms) <= 0) return;
  std::array<char, 4096> buffer;
  for (nfds_t k = 0; k < count; ++k) {
    if (polls[k].revents == 0) continue;
    const std::size_t i = which[k];
    const ssize_t n = ::read(pipes[i]->get(), buffer.data(), buffer.size());
    if (n > 0) {
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      pipes[i]->reset();
    }
  }
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The child's wait status once it has ended, or nothing at the deadline.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class SpawningRunner final : public CommandRunner {
 public:
  explicit SpawningRunner(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}

  Result<CommandOutput> run(const std::filesystem::path& program, std::span<const std::string> args,
                            const std::filesystem::path& working_folder) override {
    if (!program.is_absolute()) return fail("el programa no se nombra por su ruta completa: " + program.string());
    auto in = make_pipe();
    if (!in) return fail(std::move(in.error()));
    auto out = make_pipe();
    if (!out) return fail(std::move(out.error()));
    auto err = make_pipe();
    if (!err) return fail(std::move(err.error()));

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
    // A process group of its own, so a child that outlives the limit goes with its children.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    // The agent ignores SIGPIPE, and an ignored signal stays ignored across exec: the
    // child gets the default back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addchdir_np(&setup.actions, working_folder.c_str());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
        rc != 0) {
      return fail(Error::from_errno(rc));
    }
    in->read.reset();
    in->write.reset();  // the child's input ends at once
    out->write.reset();
    err->write.reset();

    CommandOutput result;
    const auto deadline = Clock::now() + time_limit_;
    while ((out->read.get() >= 0 || err->read.get() >= 0) && Clock::now() < deadline) {
      drain_ready({&out->read, &err->read}, {&result.out, &result.err}, milliseconds_until(deadline));
    }
    const auto status = wait_until(pid, deadline);
    if (!status) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(time_limit_).count();
      return fail(fmt::format("{} no terminó en {:g} segundos", program.string(), seconds));
    }
    result.exit_code = exit_code_of(*status);
    return result;
  }

 private:
  std::chrono::milliseconds time_limit_;
};

bool needs_quotes(std::string_view argument) {
  return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

CommandRunner& system_command_runner() {
  static SpawningRunner runner(kChildProcessTimeLimit);
  return runner;
}

std::unique_ptr<CommandRunner> make_command_runner(std::chrono::milliseconds time_limit) {
  return std::make_unique<SpawningRunner>(time_limit);
}

std::string quote_windows_argument(std::string_view argument, bool always_quote) {
  if (!always_quote && !needs_quotes(argument)) return std::string(argument);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char ch : argument) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes mean something only before a quote: there they are doubled, and one
    // more escapes the quote itself.
    quoted.append(ch == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    quoted.push_back(ch);
    backslashes = 0;
  }
  quoted.append(backslashes * 2, '\\');  // before the closing quote
  quoted.push_back('"');
  return quoted;
}

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
  std::string line = quote_windows_argument(program);
  for (const auto& arg : args) {
    line.push_back(' ');
    line += quote_windows_argument(arg);
  }
  return line;
}

Result<std::filesystem::path> system_folder() { return std::filesystem::path("/usr/sbin"); }

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_error_code(ec));
  return path;
}

}  // namespace quelto::platform
