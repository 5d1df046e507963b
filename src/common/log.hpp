#pragma once
// Structured logging: every event has a level, a target (the module path, e.g.
// "quelto_agent::session::runner"), a Spanish message and named fields. One global
// filter decides which events are written; the sink writes one line per event to
// standard output, from a thread of its own: a logging thread never waits for the output.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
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
// many characters and "…", so no event makes a long line whatever it was handed.
inline constexpr std::size_t kFieldChars = 200;

// The formatted line of an event, without time stamp or line end.
std::string format_record(const Record& record, bool colours);

// Whole lines for a file descriptor, written by a thread of its own so that an output
// that stops being read holds up no thread that logs. While the output is stalled, lines
// beyond `capacity` bytes waiting for it are dropped and counted; once it moves again,
// the count goes out as a line of its own (made by `drop_line`) after the lines that
// were kept.
class OutputWriter {
 public:
  using DropLine = std::function<std::string(std::uint64_t dropped)>;
  OutputWriter(int fd, std::size_t capacity, DropLine drop_line);
  // Writes what is waiting, but leaves an output that makes no progress for a second.
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // One whole line, its line end included; returns at once.
  void push(std::string_view line);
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
