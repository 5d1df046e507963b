#include "common/log.hpp"

#include <poll.h>
#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "common/text.hpp"

namespace quelto::log {

namespace {

std::optional<Level> parse_level(std::string_view word) {
  std::string lower(word);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace" || lower == "5") return Level::trace;
  if (lower == "debug" || lower == "4") return Level::debug;
  if (lower == "info" || lower == "3") return Level::info;
  if (lower == "warn" || lower == "2") return Level::warn;
  if (lower == "error" || lower == "1") return Level::error;
  if (lower == "off" || lower == "0") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::ranges::all_of(target, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "<UTC time with microseconds>Z <line>" and a line end.
std::unique_ptr<spdlog::formatter> line_formatter() {
  return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc, "\n");
}

std::string stamped(spdlog::formatter& formatter, std::string_view line) {
  spdlog::memory_buf_t out;
  formatter.format(spdlog::details::log_msg("quelto", spdlog::level::info, spdlog::string_view_t(line.data(), line.size())),
                   out);
  return std::string(out.data(), out.size());
}

// A field's value for the line: escaped, then cut. Escaping never shortens text, so only
// the first kFieldChars + 1 characters of the value can reach the line.
std::string field_text(std::string_view value) {
  return text::cut_to(text::escape_for_line(text::cut_to(value, kFieldChars + 1)), kFieldChars);
}

struct Global {
  std::mutex mutex;
  Filter filter = Filter::default_filter();
  bool colours = false;
  std::unique_ptr<spdlog::formatter> formatter;
  std::unique_ptr<OutputWriter> out;
  std::vector<std::weak_ptr<CaptureSink::State>> captures;
  std::atomic<bool> has_captures{false};
};

Global& global() {
  static Global g;
  return g;
}

}  // namespace

struct CaptureSink::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "?";
}

std::optional<Filter> Filter::parse(std::string_view expression) {
  Filter filter;
  std::size_t pos = 0;
  while (pos <= expression.size()) {
    const std::size_t comma = expression.find(',', pos);
    const std::string_view raw = trim(expression.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? expression.size() + 1 : comma + 1;
    if (raw.empty()) continue;
    const std::size_t eq = raw.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(raw)) {
        filter.directives_.push_back({"", *level});
      } else if (valid_target(raw)) {
        filter.directives_.push_back({std::string(raw), Level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(raw.substr(0, eq));
    const auto level = parse_level(trim(raw.substr(eq + 1)));
    if (!level || (!target.empty() && !valid_target(target))) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

Filter Filter::default_filter() { return *parse("quelto_agent=info"); }

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return default_filter();
  if (*value == '\0') return Filter{};
  if (auto parsed = parse(value)) return *parsed;
  return default_filter();
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && best->level != Level::off && level >= best->level;
}

std::string format_record(const Record& record, bool colours) {
  std::string line;
  line.reserve(64 + record.message.size());
  const std::string_view name = level_name(record.level);
  if (colours) {
    static constexpr std::string_view kColour[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m", ""};
    line += kColour[static_cast<int>(record.level)];
    line += fmt::format("{:>5}", name);
    line += "\x1b[0m";
  } else {
    line += fmt::format("{:>5}", name);
  }
  line += ' ';
  line += record.target;
  line += ": ";
  line += record.message;
  for (const auto& f : record.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += field_text(f.value);
  }
  return line;
}

void init_from_environment() {
  auto& g = global();
  const char* no_color = std::getenv("NO_COLOR");
  const bool colours = no_color == nullptr || *no_color == '\0';
  Filter filter = Filter::from_env_value(std::getenv("SPDLOG_LEVEL"));
  auto drop_formatter = std::shared_ptr<spdlog::formatter>(line_formatter());
  auto drop_line = [drop_formatter, colours](std::uint64_t dropped) {
    const Record record{Level::warn, "quelto_agent", "la salida del log no se leía: líneas descartadas",
                        {field("descartadas", dropped)}};
    return stamped(*drop_formatter, format_record(record, colours));
  };
  auto out = std::make_unique<OutputWriter>(STDOUT_FILENO, kOutputCapacity, std::move(drop_line));
  std::unique_lock lock(g.mutex);
  g.colours = colours;
  g.filter = std::move(filter);
  g.formatter = line_formatter();
  std::swap(g.out, out);
  lock.unlock();  // a replaced writer may take a moment to finish
}

void set_filter(Filter filter) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.filter = std::move(filter);
}

bool enabled(std::string_view target, Level level) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  return g.filter.enabled(target, level);
}

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (!g.filter.enabled(target, level)) return;
  Record record{level, std::string(target), std::string(message), std::move(fields)};
  if (g.out) g.out->push(stamped(*g.formatter, format_record(record, g.colours)));
  if (g.has_captures.load(std::memory_order_relaxed)) {
    std::erase_if(g.captures, [](const auto& w) { return w.expired(); });
    for (auto& weak : g.captures) {
      if (auto state = weak.lock()) {
        std::lock_guard capture_lock(state->mutex);
        state->records.push_back(record);
      }
    }
  }
}

struct OutputWriter::State {
  int fd;
  std::size_t capacity;
  DropLine drop_line;
  std::mutex mutex;
  std::condition_variable wake;
  std::string pending;
  std::uint64_t dropped_since = 0;  // since the last count written
  std::uint64_t dropped_total = 0;
  bool stop = false;
  bool done = false;
  std::atomic<std::uint64_t> progress{0};  // bytes written

  // Blocking writes: only this thread ever waits for the output.
  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        progress.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
      } else if (n < 0 && errno != EINTR) {
        return;  // a closed or failed output: what remains of these lines is lost
      }
    }
  }

  // Whole lines, at most PIPE_BUF bytes per write where the lines allow it: a pipe takes
  // such a write at once, so the console texts that the agent prints on the same output
  // never land inside a log line.
  void write_lines(std::string_view lines) {
    while (!lines.empty()) {
      std::size_t end = 0;
      for (std::size_t next; end < lines.size(); end = next) {
        const std::size_t line_end = lines.find('\n', end);
        next = line_end == std::string_view::npos ? lines.size() : line_end + 1;
        if (next > PIPE_BUF && end > 0) break;
      }
      write_all(lines.substr(0, end));
      lines.remove_prefix(end);
    }
  }

  void run() {
    std::string chunk;
    for (;;) {
      std::uint64_t dropped = 0;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stop || !pending.empty() || dropped_since > 0; });
        if (pending.empty() && dropped_since == 0) {
          done = true;
          return;
        }
        chunk.clear();
        chunk.swap(pending);  // the pending buffer keeps the chunk's room for next time
        dropped = std::exchange(dropped_since, 0);
      }
      write_lines(chunk);
      if (dropped > 0) write_lines(drop_line(dropped));
    }
  }
};

OutputWriter::OutputWriter(int fd, std::size_t capacity, DropLine drop_line)
    : state_(std::make_shared<State>(fd, capacity, std::move(drop_line))) {
  thread_ = std::thread([state = state_] { state->run(); });
}

OutputWriter::~OutputWriter() {
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->wake.notify_all();
  std::uint64_t seen = state_->progress.load();
  auto last_progress = std::chrono::steady_clock::now();
  while (!state_->done) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.lock();
    if (const std::uint64_t now = state_->progress.load(); now != seen) {
      seen = now;
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(1)) {
      break;
    }
  }
  const bool finished = state_->done;
  lock.unlock();
  // A writer stuck on a stalled output keeps its state alive and ends with the process.
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void OutputWriter::push(std::string_view line) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pending.size() + line.size() > state_->capacity) {
      ++state_->dropped_since;
      ++state_->dropped_total;
      return;
    }
    state_->pending += line;
  }
  state_->wake.notify_one();
}

std::uint64_t OutputWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped_total;
}

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.captures.push_back(state_);
  g.has_captures = true;
}

CaptureSink::~CaptureSink() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  std::erase_if(g.captures, [this](const auto& w) { return w.expired() || w.lock() == state_; });
  g.has_captures = !g.captures.empty();
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

bool CaptureSink::contains(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  return std::ranges::any_of(state_->records, [&](const Record& r) { return r.message == message; });
}

std::string CaptureSink::text() const {
  std::lock_guard lock(state_->mutex);
  std::string out;
  for (const auto& r : state_->records) {
    out += format_record(r, false);
    out += '\n';
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace quelto::log
