#pragma once
// Standard output sent into a pipe, with the process's logger writing to it (no colours,
// the default filter), for tests of what the output shows and in which order.

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

#include "common/log.hpp"

namespace quelto::testing {

// Reads what arrives on `fd` until it is closed.
inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// What can be read from `fd` right now, without waiting.
inline std::string read_ready(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return out;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The text of log lines without their time stamps.
inline std::string without_stamps(const std::string& text) {
  static const std::regex kStamp(R"(\d{4}-\d\d-\d\dT[0-9:.]+Z )");
  return std::regex_replace(text, kStamp, "");
}

// Until `restore` (or the end of the scope) puts the original back.
struct StdoutInPipe {
  int read_end = -1;
  int write_end = -1;
  int saved = -1;

  StdoutInPipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end = fds[0];
    write_end = fds[1];
    saved = ::dup(STDOUT_FILENO);
    ::dup2(write_end, STDOUT_FILENO);
    ::setenv("NO_COLOR", "1", 1);
    log::init_from_environment();
    log::set_filter(log::Filter::default_filter());
  }
  void restore() {
    if (saved < 0) return;
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(write_end);
    saved = -1;
  }
  ~StdoutInPipe() {
    restore();
    ::close(read_end);
  }
  StdoutInPipe(const StdoutInPipe&) = delete;
  StdoutInPipe& operator=(const StdoutInPipe&) = delete;
};

}  // namespace quelto::testing
