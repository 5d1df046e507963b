#pragma once
// Structured logging: every event has a level, a target (the module path, e.g.
// "quelto_agent::session::runner"), a Spanish message and named fields. One global
// filter decides which events are written; the sink writes one line per event to
// standard output, from a thread of its own: a logging thread never waits for the output.
// Console texts take the same road (see `console`), so the output shows log lines and
// texts in the order they were made.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelto::log {

enum class Level : std::uint8_t { trace = 0, debug, info, warn, error, off };

std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

// A parsed filter: directives "target=level", "level" or "target" separated by commas.
// The directive whose target is the longest prefix of the event's target decides;
// a directive without target applies to every target.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };

  // Parses a filter expression; nullopt when any directive is malformed.
  static std::optional<Filter> parse(std::string_view expression);
  // The filter for the value of the environment variable (nullptr when unset).
  static Filter from_env_value(const char* value);
  static Filter default_filter();

  bool enabled(std::string_view target, Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// One event as the sinks see it.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// Field values may carry outside text: each is escaped for one line and then cut to this
// many characters and "…", so no event makes a long line whatever it was handed. A long
// value loses its middle, not its end: an error chain ends with its innermost cause.
inline constexpr std::size_t kFieldChars = 200;

// The formatted line of an event, without time stamp or line end.
std::string format_record(const Record& record, bool colours);

// How long a wait for the output goes on while the output makes no progress at all.
inline constexpr std::chrono::milliseconds kOutputStall{1000};

// Text for a file descriptor, written by a thread of its own so that an output that
// stops being read holds up no thread that logs. While the output is stalled, text
// beyond `capacity` bytes waiting for it is dropped and its lines counted; once it moves
// again, the count goes out as a line of its own (made by `drop_line`) after the text
// that was kept. An output that is closed (its reader has gone) is written no more: from
// then on everything is dropped and counted.
class OutputWriter {
 public:
  using DropLine = std::function<std::string(std::uint64_t dropped)>;
  OutputWriter(int fd, std::size_t capacity, DropLine drop_line);
  // Writes what is waiting, but leaves an output that makes no progress for kOutputStall.
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Whole lines, or a console text (which may end inside a line); returns at once.
  void push(std::string_view text);
  // Waits until everything pushed before the call has been written (or lost to a failed
  // output); gives up once the output has made no progress for `stall`. True when
  // nothing pushed before the call is still waiting.
  bool wait_written(std::chrono::milliseconds stall = kOutputStall) const;
  // Lines dropped so far.
  std::uint64_t dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

inline constexpr std::size_t kOutputCapacity = std::size_t{1} << 20;

// Installs the process-wide logger on standard output with the filter from SPDLOG_LEVEL
// and colours unless NO_COLOR holds a non-empty value.
void init_from_environment();
void set_filter(Filter filter);
bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::vector<Field> f = {}) { write(Level::trace, t, m, std::move(f)); }
inline void debug(std::string_view t, std::string_view m, std::vector<Field> f = {}) { write(Level::debug, t, m, std::move(f)); }
inline void info(std::string_view t, std::string_view m, std::vector<Field> f = {}) { write(Level::info, t, m, std::move(f)); }
inline void warn(std::string_view t, std::string_view m, std::vector<Field> f = {}) { write(Level::warn, t, m, std::move(f)); }
inline void error(std::string_view t, std::string_view m, std::vector<Field> f = {}) { write(Level::error, t, m, std::move(f)); }

// Console texts for standard output. What is written to the stream is handed to the
// writer of the log lines at each line end, and an unfinished line when the stream is
// flushed, so every text comes out after the lines logged before it and before those
// logged after it. Before `init_from_environment` the text is written at once. Meant for
// one thread at a time (the main thread).
//   hands_over: handing over returns at once (the running agent: a stalled output must
//     not hold it up);
//   waits: handing over also waits as `wait_written` does (a dialogue that reads the
//     answer to what it has just printed).
enum class ConsoleFlush : std::uint8_t { hands_over, waits };
std::ostream& console(ConsoleFlush flush = ConsoleFlush::hands_over);

// Waits until the log lines and console texts handed over so far have been written (see
// OutputWriter::wait_written); true at once when no writer is installed.
bool wait_written(std::chrono::milliseconds stall = kOutputStall);

// Records every event that passes the filter, for tests. While one exists, events go to
// it as well as to the normal sink.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  bool contains(std::string_view message) const;
  // Every formatted line, joined by line ends (for "no secret in the log" checks).
  std::string text() const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quelto::log
