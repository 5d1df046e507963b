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
#include <ostream>
#include <streambuf>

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

// The number of characters of `text` (a stray byte counts as one).
std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); i += text::decode_at(text, i).second) ++chars;
  return chars;
}

// One character of a value as the line shows it (an escape, for some).
struct Shown {
  std::string text;
  std::size_t chars;  // characters of `text`
  std::size_t bytes;  // bytes of the value it stands for
};

Shown shown_at(std::string_view value, std::size_t i) {
  const std::size_t bytes = text::decode_at(value, i).second;
  std::string shown = text::escape_for_line(value.substr(i, bytes));
  const std::size_t chars = char_count(shown);
  return {std::move(shown), chars, bytes};
}

// Where the character that ends at `end` (> 0) begins: the same boundaries as reading
// from the front gives, so a character is never split.
std::size_t char_start_before(std::string_view value, std::size_t end) {
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(value[i]) & 0xC0) == 0x80; };
  if (!continuation(end - 1)) return end - 1;
  for (std::size_t back = 2; back <= 4 && back <= end; ++back) {
    if (continuation(end - back)) continue;
    return text::decode_at(value, end - back).second == back ? end - back : end - 1;
  }
  return end - 1;
}

// A field's value for the line: escaped, and when that is longer than kFieldChars, its
// beginning, "…" and its end, each a half of the bound and made of whole escapes and
// whole characters. Only the characters that can reach the line are looked at.
std::string field_text(std::string_view value) {
  constexpr std::size_t kHeadChars = kFieldChars / 2;
  constexpr std::size_t kTailChars = kFieldChars - kHeadChars;
  std::string shown;
  std::size_t chars = 0;
  std::size_t i = 0;
  // Where the head of a cut value ends: in the value, and in `shown`.
  std::size_t head_end = 0;
  std::size_t head_size = 0;
  while (i < value.size() && chars <= kFieldChars) {
    Shown c = shown_at(value, i);
    if (chars + c.chars <= kHeadChars) {
      head_end = i + c.bytes;
      head_size = shown.size() + c.text.size();
    }
    shown += c.text;
    chars += c.chars;
    i += c.bytes;
  }
  if (chars <= kFieldChars) return shown;

  std::vector<std::string> tail;  // last character first
  chars = 0;
  for (std::size_t tail_start = value.size(); tail_start > head_end;) {
    const std::size_t start = char_start_before(value, tail_start);
    Shown c = shown_at(value, start);
    if (chars + c.chars > kTailChars) break;
    tail.push_back(std::move(c.text));
    chars += c.chars;
    tail_start = start;
  }
  std::string out = std::move(shown);
  out.resize(head_size);
  out += "…";
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) out += *it;
  return out;
}

struct Global {
  std::mutex mutex;
  Filter filter = Filter::default_filter();
  bool colours = false;
  std::unique_ptr<spdlog::formatter> formatter;
  std::shared_ptr<OutputWriter> out;  // shared with whoever waits for it to write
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
  auto out = std::make_shared<OutputWriter>(STDOUT_FILENO, kOutputCapacity, std::move(drop_line));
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

namespace {

// The lines of a text that is dropped: a text that ends inside a line counts that line too.
std::uint64_t line_count(std::string_view text) {
  const auto ends = static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
  return ends + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

struct OutputWriter::State {
  int fd;
  std::size_t capacity;
  DropLine drop_line;
  std::mutex mutex;
  std::condition_variable wake;     // for the writer: something to write, or stop
  std::condition_variable settled;  // for those who wait: text written or lost
  std::string pending;
  std::uint64_t dropped_since = 0;  // since the last count written
  std::uint64_t dropped_total = 0;
  std::uint64_t queued_bytes = 0;   // every byte ever taken into `pending`
  std::uint64_t settled_bytes = 0;  // of those, the ones written or lost
  bool closed = false;              // the output's reader has gone
  bool stop = false;
  bool done = false;
  std::atomic<std::uint64_t> progress{0};  // bytes written

  // Blocking writes: only this thread ever waits for the output. Returns how many bytes
  // went out; fewer than given when the output failed, with `error` set.
  std::size_t write_all(std::string_view bytes, int& error) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        progress.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
      } else if (n < 0 && errno != EINTR) {
        error = errno;
        return written;
      }
    }
    return written;
  }

  // Whole lines, at most PIPE_BUF bytes per write where the lines allow it: a pipe takes
  // such a write at once, so whatever else writes to the same output never lands inside
  // a log line. Returns how many bytes went out, as write_all.
  std::size_t write_lines(std::string_view lines, int& error) {
    std::size_t written = 0;
    while (written < lines.size()) {
      const std::string_view rest = lines.substr(written);
      std::size_t end = 0;
      for (std::size_t next; end < rest.size(); end = next) {
        const std::size_t line_end = rest.find('\n', end);
        next = line_end == std::string_view::npos ? rest.size() : line_end + 1;
        if (next > PIPE_BUF && end > 0) break;
      }
      const std::size_t n = write_all(rest.substr(0, end), error);
      written += n;
      if (n < end) break;
    }
    return written;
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
          settled.notify_all();
          return;
        }
        chunk.clear();
        chunk.swap(pending);  // the pending buffer keeps the chunk's room for next time
        dropped = std::exchange(dropped_since, 0);
      }
      int error = 0;
      const std::size_t written = write_lines(chunk, error);
      if (written == chunk.size() && dropped > 0) write_lines(drop_line(dropped), error);
      std::lock_guard lock(mutex);
      settled_bytes += chunk.size();
      if (written < chunk.size()) {
        // A failed output: what did not go out is lost, and counted like what was dropped.
        const std::uint64_t lost = line_count(std::string_view(chunk).substr(written));
        dropped_total += lost;
        dropped_since += lost + dropped;
      }
      if (error == EPIPE) {
        // Nobody reads any more, and nobody will: write nothing from now on.
        closed = true;
        dropped_total += line_count(pending);
        settled_bytes += pending.size();
        pending.clear();
        dropped_since = 0;
      }
      settled.notify_all();
    }
  }

  // Waits under `lock` until `ready()`; false once the output has made no progress for
  // `stall`.
  template <class Ready>
  bool wait_while_moving(std::unique_lock<std::mutex>& lock, Ready ready, std::chrono::milliseconds stall) {
    std::uint64_t seen = progress.load();
    auto last_progress = std::chrono::steady_clock::now();
    while (!settled.wait_for(lock, std::chrono::milliseconds(10), ready)) {
      if (const std::uint64_t now = progress.load(); now != seen) {
        seen = now;
        last_progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_progress > stall) {
        return false;
      }
    }
    return true;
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
  const bool finished = state_->wait_while_moving(lock, [this] { return state_->done; }, kOutputStall);
  lock.unlock();
  // A writer stuck on a stalled output keeps its state alive and ends with the process.
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void OutputWriter::push(std::string_view text) {
  if (text.empty()) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->pending.size() + text.size() > state_->capacity) {
      const std::uint64_t lines = line_count(text);
      state_->dropped_total += lines;
      if (!state_->closed) state_->dropped_since += lines;
      return;
    }
    state_->pending += text;
    state_->queued_bytes += text.size();
  }
  state_->wake.notify_one();
}

bool OutputWriter::wait_written(std::chrono::milliseconds stall) const {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t target = state_->queued_bytes;
  return state_->wait_while_moving(lock, [&] { return state_->settled_bytes >= target; }, stall);
}

std::uint64_t OutputWriter::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped_total;
}

namespace {

std::shared_ptr<OutputWriter> current_writer() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  return g.out;
}

// Console text for the writer, or, before there is one, for standard output at once.
void hand_over(std::string_view text, ConsoleFlush flush) {
  if (auto out = current_writer()) {
    out->push(text);
    if (flush == ConsoleFlush::waits) out->wait_written();
    return;
  }
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

// Hands over what the stream is given at each line end, and the rest of a line when the
// stream is flushed: a text left waiting for a flush would come out after log lines made
// later, by this thread or any other.
class ConsoleBuffer final : public std::streambuf {
 public:
  explicit ConsoleBuffer(ConsoleFlush flush) : flush_(flush) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    text_ += traits_type::to_char_type(c);
    if (text_.back() == '\n') hand_over_lines();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::string_view piece(s, static_cast<std::size_t>(n));
    text_ += piece;
    if (piece.find('\n') != std::string_view::npos) hand_over_lines();
    return n;
  }
  int sync() override {
    if (!text_.empty() || flush_ == ConsoleFlush::waits) hand_over(text_, flush_);
    text_.clear();
    return 0;
  }

 private:
  // Everything up to the last line end; an unfinished line waits for its end or a flush.
  void hand_over_lines() {
    const std::size_t end = text_.rfind('\n') + 1;
    hand_over(std::string_view(text_).substr(0, end), flush_);
    text_.erase(0, end);
  }

  ConsoleFlush flush_;
  std::string text_;
};

}  // namespace

std::ostream& console(ConsoleFlush flush) {
  static ConsoleBuffer handing_over_buffer(ConsoleFlush::hands_over);
  static ConsoleBuffer waiting_buffer(ConsoleFlush::waits);
  static std::ostream handing_over(&handing_over_buffer);
  static std::ostream waiting(&waiting_buffer);
  return flush == ConsoleFlush::waits ? waiting : handing_over;
}

bool wait_written(std::chrono::milliseconds stall) {
  const auto out = current_writer();
  return out == nullptr || out->wait_written(stall);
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
