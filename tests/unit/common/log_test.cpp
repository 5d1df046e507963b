#include "common/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/stdout_pipe.hpp"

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

TEST(LogFormat, ALongFieldLosesItsMiddleAndKeepsBothEnds) {
  constexpr std::size_t kHalf = kFieldChars / 2;
  const std::string chain = "creando la oferta: " + std::string(400, 'x') + ": Failed to parse SDP line 7";
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {std::string(kFieldChars, 'a'), std::string(kFieldChars, 'a')},
      {std::string(kFieldChars + 1, 'a'), std::string(kHalf, 'a') + "…" + std::string(kHalf, 'a')},
      {std::string(kHalf + 1, 'a') + std::string(kHalf, 'b'), std::string(kHalf, 'a') + "…" + std::string(kHalf, 'b')},
      {std::string(1'000'000, 'a') + "fin", std::string(kHalf, 'a') + "…" + std::string(kHalf - 3, 'a') + "fin"},
      // The innermost cause of an error chain survives.
      {chain, chain.substr(0, kHalf) + "…" + chain.substr(chain.size() - kHalf)},
      // Escapes count as the characters they are shown with, and are never split.
      {std::string(1'000'000, '\n'), repeat("\\n", kHalf / 2) + "…" + repeat("\\n", kHalf / 2)},
      {"a" + std::string(300, '\n'), "a" + repeat("\\n", kHalf / 2 - 1) + "…" + repeat("\\n", kHalf / 2)},
      {std::string(kHalf - 2, 'a') + "\u202E" + std::string(300, 'b') + "\u202E",
       std::string(kHalf - 2, 'a') + "…" + std::string(kHalf - 8, 'b') + "\\u{202E}"},
      {std::string(kFieldChars / 2, '\n'), std::string(repeat("\\n", kFieldChars / 2))},
      // Characters of two, three and four bytes are kept whole at both cuts.
      {repeat("é", 300), repeat("é", kHalf) + "…" + repeat("é", kHalf)},
      {"a" + repeat("€", 300) + "z", "a" + repeat("€", kHalf - 1) + "…" + repeat("€", kHalf - 1) + "z"},
      {repeat("😀", 250) + "a", repeat("😀", kHalf) + "…" + repeat("😀", kHalf - 1) + "a"},
      // Stray bytes count one each, and a sequence cut short at the end is two of them.
      {std::string(300, '\xFF'), std::string(kHalf, '\xFF') + "…" + std::string(kHalf, '\xFF')},
      {std::string(300, 'a') + "\xE2\x82", std::string(kHalf, 'a') + "…" + std::string(kHalf - 2, 'a') + "\xE2\x82"},
      {"\u202Eexe.txt", "\\u{202E}exe.txt"},
  };
  for (const auto& c : cases) {
    const Record r{Level::warn, "quelto_agent", "m", {field("a", c.value), field("b", "fin")}};
    EXPECT_EQ(format_record(r, false), " WARN quelto_agent: m a=" + c.shown + " b=fin") << c.value.substr(0, 40);
  }
}

using quelto::testing::read_ready;
using quelto::testing::read_to_end;
using quelto::testing::StdoutInPipe;
using quelto::testing::without_stamps;

TEST(LogOutput, AStandardOutputNobodyReadsHoldsUpNoLoggerAndLearnsWhatWasDropped) {
  constexpr int kLines = 20'000;
  StdoutInPipe out;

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
  auto reading = std::async(std::launch::async, [&] { return read_to_end(out.read_end); });
  logging.join();
  init_from_environment();
  out.restore();
  const std::string text = reading.get();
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

TEST(LogOutput, ConsoleTextsAndLogLinesComeOutInTheOrderTheyWereMade) {
  StdoutInPipe out;

  info("quelto_agent::prueba", "primera");
  console() << "\n  Texto de consola.\n\n" << std::flush;
  info("quelto_agent::prueba", "segunda", {field("n", 2)});
  // No flush is needed: a line goes out at its end.
  console() << "  Dos textos seguidos" << " en una línea.\n";
  console() << "  Sin salto de línea al final:" << std::flush;
  console() << " sigue\n";
  info("quelto_agent::prueba", "tercera");
  console() << "  Línea entera.\n  Y otra a medias";  // the unfinished one waits for a flush
  info("quelto_agent::prueba", "cuarta");
  // A prompt: once its line is handed over, it and everything before it are out.
  console(ConsoleFlush::waits) << "  Apretá Enter.\n";
  const std::string before_flush = read_ready(out.read_end);
  console() << std::flush;
  EXPECT_TRUE(wait_written());
  const std::string after_flush = read_ready(out.read_end);
  out.restore();
  EXPECT_EQ(without_stamps(before_flush),
            " INFO quelto_agent::prueba: primera\n"
            "\n  Texto de consola.\n\n"
            " INFO quelto_agent::prueba: segunda n=2\n"
            "  Dos textos seguidos en una línea.\n"
            "  Sin salto de línea al final: sigue\n"
            " INFO quelto_agent::prueba: tercera\n"
            "  Línea entera.\n"
            " INFO quelto_agent::prueba: cuarta\n"
            "  Apretá Enter.\n");
  EXPECT_EQ(after_flush, "  Y otra a medias");
}

TEST(LogOutput, AWaitForAStalledOutputIsBoundedAndEndsOnceItMoves) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string line = std::string(999, '.') + "\n";
  constexpr int kLines = 200;  // more than the pipe holds
  std::string read;
  {
    OutputWriter out(fds[1], std::size_t{1} << 20, [](std::uint64_t) { return std::string("descartadas\n"); });
    for (int i = 0; i < kLines; ++i) out.push(line);
    // Nobody reads: the wait gives up.
    EXPECT_FALSE(out.wait_written(std::chrono::milliseconds(200)));
    // A reader comes: everything pushed so far goes out, and the wait says so.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char buffer[4096];
      while (!stop) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 10) == 1) {
          const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
          if (n > 0) read.append(buffer, static_cast<std::size_t>(n));
        }
      }
    });
    EXPECT_TRUE(out.wait_written());
    stop = true;
    reader.join();
    int in_pipe = 0;
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &in_pipe), 0);
    EXPECT_EQ(read.size() + static_cast<std::size_t>(in_pipe), line.size() * kLines);
    EXPECT_EQ(out.dropped(), 0u);
  }
  ::close(fds[1]);
  ::close(fds[0]);
}

TEST(LogOutput, AnOutputWhoseReaderHasGoneIsWrittenNoMoreAndCountsWhatItDrops) {
  // As at the agent's start: a write to a closed output fails instead of ending the process.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::atomic<int> counts_written{0};
  {
    OutputWriter out(fds[1], std::size_t{1} << 20, [&](std::uint64_t) {
      ++counts_written;
      return std::string("descartadas\n");
    });
    constexpr std::uint64_t kLines = 50;
    for (std::uint64_t i = 0; i < kLines; ++i) out.push("línea " + std::to_string(i) + "\n");
    out.push("  texto de consola\n  sin salto de línea al final");  // two lines
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.dropped() < kLines + 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(out.dropped(), kLines + 2);
    EXPECT_TRUE(out.wait_written(std::chrono::milliseconds(0)));
    // From now on nothing even waits for the writer.
    out.push("otra\n");
    EXPECT_EQ(out.dropped(), kLines + 3);
  }
  EXPECT_EQ(counts_written, 0) << "a count of dropped lines was written to an output nobody reads";
  ::close(fds[1]);
  std::signal(SIGPIPE, previous);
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
