#include "common/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

namespace quelto::log {
namespace {

TEST(LogFilter, DefaultEnablesOnlyTheAgentAtInfo) {
  const Filter f = Filter::default_filter();
  EXPECT_TRUE(f.enabled("quelto_agent", Level::info));
  EXPECT_TRUE(f.enabled("quelto_agent::session::runner", Level::warn));
  EXPECT_FALSE(f.enabled("quelto_agent::identity", Level::debug));
  EXPECT_FALSE(f.enabled("quelto_signaling::client", Level::error));
}

TEST(LogFilter, EnvironmentValues) {
  struct Case {
    const char* value;  // nullptr: variable unset
    const char* target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, "quelto_agent", Level::info, true},
      {"", "quelto_agent", Level::error, false},  // empty: silence
      {"verbose", "quelto_agent", Level::info, false},  // a bare word names a target
      {"verbose", "verbose::x", Level::trace, true},
      {"quelto_agent=loud", "quelto_agent", Level::debug, false},  // unknown level word: default filter
      {"quelto_agent=[x]", "quelto_agent", Level::info, true},
      {"quelto_agent=loud", "quelto_agent", Level::info, true},
      {"debug", "quelto_signaling::client", Level::debug, true},
      {"quelto_signaling=debug", "quelto_signaling::client", Level::debug, true},
      {"quelto_signaling=debug", "quelto_agent", Level::error, false},
      {"warn,quelto_agent::session=trace", "quelto_agent::session::runner", Level::trace, true},
      {"warn,quelto_agent::session=trace", "quelto_agent::identity", Level::info, false},
      {"quelto_agent=info,quelto_agent::identity=off", "quelto_agent::identity", Level::error, false},
      {"QUELTO_AGENT=INFO", "quelto_agent", Level::info, false},  // targets are case-sensitive
      {"quelto_agent=INFO", "quelto_agent", Level::info, true},   // level words are not
      {"quelto_agent", "quelto_agent", Level::trace, true},       // a bare target enables all levels
  };
  for (const auto& c : cases) {
    const Filter f = Filter::from_env_value(c.value);
    EXPECT_EQ(f.enabled(c.target, c.level), c.enabled)
        << "filter " << (c.value ? c.value : "(unset)") << " target " << c.target << " level " << level_name(c.level);
  }
}

TEST(LogFormat, LineHasLevelTargetMessageAndFields) {
  const Record r{Level::info, "quelto_agent", "arrancando", {field("version", "0.2.0"), field("n", 3)}};
  EXPECT_EQ(format_record(r, false), " INFO quelto_agent: arrancando version=0.2.0 n=3");
  EXPECT_NE(format_record(r, true).find("\x1b["), std::string::npos);
}

TEST(LogFormat, OutsideTextInAFieldCannotStartALineOfItsOwn) {
  const Record r{Level::warn, "quelto_agent", "visor", {field("nombre", "Eva\n2026-01-01T00:00:00Z  INFO falso\\")}};
  EXPECT_EQ(format_record(r, false), " WARN quelto_agent: visor nombre=Eva\\n2026-01-01T00:00:00Z  INFO falso\\\\");
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LogFormat, EveryFieldIsCutAfterEscaping) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {std::string(kFieldChars, 'a'), std::string(kFieldChars, 'a')},
      {std::string(kFieldChars + 1, 'a'), std::string(kFieldChars, 'a') + "…"},
      {std::string(1'000'000, 'a'), std::string(kFieldChars, 'a') + "…"},
      // Escapes count as the characters they are shown with.
      {std::string(1'000'000, '\n'), repeat("\\n", kFieldChars / 2) + "…"},
      {std::string(300, 'x').insert(0, "é"), "é" + std::string(kFieldChars - 1, 'x') + "…"},
      {"\u202Eexe.txt", "\\u{202E}exe.txt"},
  };
  for (const auto& c : cases) {
    const Record r{Level::warn, "quelto_agent", "m", {field("a", c.value), field("b", "fin")}};
    EXPECT_EQ(format_record(r, false), " WARN quelto_agent: m a=" + c.shown + " b=fin") << c.value.substr(0, 40);
  }
}

// Reads what arrives on `fd` until it is closed.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(LogOutput, AStandardOutputNobodyReadsHoldsUpNoLoggerAndLearnsWhatWasDropped) {
  constexpr int kLines = 20'000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::setenv("NO_COLOR", "1", 1);
  init_from_environment();
  set_filter(Filter::default_filter());

  // Nobody reads: the pipe and then the logger's room fill up, and logging goes on.
  std::promise<void> done;
  auto logged = done.get_future();
  std::thread logging([&] {
    for (int i = 0; i < kLines; ++i) info("quelto_agent::prueba", "linea", {field("n", i), field("relleno", std::string(100, '.'))});
    done.set_value();
  });
  const bool returned = logged.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

  // A reader comes; the logger is replaced (what it holds goes out first), and the
  // original standard output is put back.
  auto reading = std::async(std::launch::async, [&] { return read_to_end(fds[0]); });
  logging.join();
  init_from_environment();
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(fds[1]);
  const std::string text = reading.get();
  ::close(fds[0]);
  EXPECT_TRUE(returned) << "logging waited for standard output";

  // Every line came whole and in order, and each count of lines left out stands right
  // after the last line kept before them.
  const std::regex kept_line(R"(\S+Z  INFO quelto_agent::prueba: linea n=(\d+) relleno=\.{100})");
  const std::regex count_line(R"(\S+Z  WARN quelto_agent: la salida del log no se leía: líneas descartadas descartadas=(\d+))");
  std::uint64_t next = 0;
  std::uint64_t counted = 0;
  std::size_t pos = 0;
  for (std::size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string line = text.substr(pos, end - pos);
    std::smatch m;
    if (std::regex_match(line, m, count_line)) {
      EXPECT_GT(next, 0u);
      next += std::stoull(m[1]);
      counted += std::stoull(m[1]);
    } else if (std::regex_match(line, m, kept_line)) {
      EXPECT_EQ(std::stoull(m[1]), next);
      ++next;
    } else if (line.find("quelto_agent::prueba") != std::string::npos) {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(next, static_cast<std::uint64_t>(kLines));
  EXPECT_GT(counted, 0u);
}

TEST(LogCapture, RecordsOnlyWhatPassesTheFilter) {
  set_filter(Filter::default_filter());
  CaptureSink sink;
  info("quelto_agent::x", "visible", {field("k", "v")});
  debug("quelto_agent::x", "oculto");
  info("otra_cosa", "ajeno");
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_TRUE(sink.contains("visible"));
  EXPECT_EQ(sink.records()[0].fields[0].value, "v");
}

}  // namespace
}  // namespace quelto::log
