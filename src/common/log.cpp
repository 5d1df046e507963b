#include "common/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

struct Global {
  std::mutex mutex;
  Filter filter = Filter::default_filter();
  bool colours = false;
  std::shared_ptr<spdlog::logger> out;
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
    line += text::escape_for_line(f.value);  // field values may carry outside text
  }
  return line;
}

void init_from_environment() {
  auto& g = global();
  const char* no_color = std::getenv("NO_COLOR");
  const bool colours = no_color == nullptr || *no_color == '\0';
  Filter filter = Filter::from_env_value(std::getenv("SPDLOG_LEVEL"));
  std::lock_guard lock(g.mutex);
  g.colours = colours;
  g.filter = std::move(filter);
  auto logger = std::make_shared<spdlog::logger>("quelto", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  g.out = std::move(logger);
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
  if (g.out) g.out->info(format_record(record, g.colours));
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
