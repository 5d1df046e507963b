// What one hostile JSON text costs the agent's readers: wall time and peak memory of each
// reader of outside bytes fed a large text, and the length of the error text it produces
// (which ends up in a log line). Each case runs in a child process of its own so that its
// peak resident size is its own; the figure printed is the growth over the child's size
// once the input was built.
//
//   bench_json_budget [MiB]    (default 5)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/input/batch.hpp"
#include "common/json.hpp"
#include "crypto/handshake.hpp"
#include "crypto/identity.hpp"

namespace {

using namespace quelto;

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::string repeated(std::string_view head, std::string_view item, std::string_view tail, std::size_t bytes) {
  std::string out(head);
  out.reserve(bytes + item.size() + tail.size());
  while (out.size() + tail.size() < bytes) {
    out += item;
    out += ',';
  }
  out.pop_back();
  out += tail;
  return out;
}

struct Outcome {
  bool ok = false;
  std::size_t error_length = 0;
};

template <class T>
Outcome outcome_of(const Result<T>& r) {
  return r ? Outcome{true, 0} : Outcome{false, r.error().to_string().size()};
}

std::span<const std::uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

crypto::HandshakeState fresh_handshake() {
  crypto::TranscriptContext context{1,
                                    "s1",
                                    *crypto::parse_device_id("123456789"),
                                    *crypto::parse_device_id("987654321"),
                                    "sha-256 AA",
                                    "sha-256 BB",
                                    {"core.v1"}};
  return crypto::HandshakeState::awaiting_init(crypto::DeviceIdentity::generate(), std::move(context));
}

struct Case {
  std::string name;
  std::function<std::string(std::size_t)> make;
  std::function<Outcome(const std::string&)> run;
};

void run_case(const Case& c, std::size_t bytes) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string input = c.make(bytes);
    const long before = resident_kib();
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = c.run(input);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%-28s %9.1f KiB input %9.1f ms %9.1f MiB peak growth  %s%s\n",
                                c.name.c_str(), static_cast<double>(input.size()) / 1024.0, ms,
                                static_cast<double>(usage.ru_maxrss - before) / 1024.0, outcome.ok ? "read" : "refused",
                                outcome.ok ? "" : (" (error text " + std::to_string(outcome.error_length) + " bytes)").c_str());
    (void)!::write(pipe_fds[1], line, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buffer[512];
  const auto n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (n > 0) std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
  else std::printf("%-28s child failed (status %d)\n", c.name.c_str(), status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
  const std::size_t bytes = mib << 20;

  const std::vector<Case> cases{
      {"parse: [0,0,...]", [](std::size_t n) { return repeated("[", "0", "]", n); },
       [](const std::string& s) { return outcome_of(json::parse(s)); }},
      {"parse: [{},{},...]", [](std::size_t n) { return repeated("[", "{}", "]", n); },
       [](const std::string& s) { return outcome_of(json::parse(s)); }},
      {"parse_value: proof-shaped", [](std::size_t n) { return repeated(R"({"t":"auth.proof","d":[)", "[]", "]}", n); },
       [](const std::string& s) { return outcome_of(json::parse_value(s)); }},
      {"hs_init: padded", [](std::size_t n) { return repeated(R"({"v":1,"pad":[)", "0", "]}", n); },
       [](const std::string& s) {
         auto state = fresh_handshake();
         return outcome_of(crypto::handle_handshake_message(state, bytes_of(s)));
       }},
      {"hs_init: 1e6-char key", [](std::size_t) { return R"({"v":1,"viewer_static_key":")" + std::string(1'000'000, 'A') + "\x01\"}"; },
       [](const std::string& s) {
         auto state = fresh_handshake();
         return outcome_of(crypto::handle_handshake_message(state, bytes_of(s)));
       }},
      {"hs_init: 1e6-char v", [](std::size_t) { return R"({"v":")" + std::string(1'000'000, 'A') + "\"}"; },
       [](const std::string& s) {
         auto state = fresh_handshake();
         return outcome_of(crypto::handle_handshake_message(state, bytes_of(s)));
       }},
      {"input batch: 300 x 1e400",
       [](std::size_t) {
         return repeated(R"({"events":[)", R"({"k":"mouse_move","x":1e400,"y":-1e400})", "]}", 300 * 43);
       },
       [](const std::string& s) { return outcome_of(agent::input::read_input_batch(bytes_of(s))); }},
      {"input batch: 64 KiB, 1e400s",
       [](std::size_t) { return repeated(R"({"events":[)", R"({"k":"mouse_scroll","dx":1e400})", "]}", 64 << 10); },
       [](const std::string& s) { return outcome_of(agent::input::read_input_batch(bytes_of(s))); }},
  };
  std::printf("%zu MiB inputs where the size is free\n", mib);
  for (const auto& c : cases) run_case(c, bytes);
  return 0;
}
