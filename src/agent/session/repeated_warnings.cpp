#include "agent/session/repeated_warnings.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/sodium.hpp"

namespace quelto::agent::session {

namespace {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

// A full message forgets one in this many of its remembered kinds at once, those seen least
// recently: one pass over them all then makes room for as many new kinds, so that each new
// kind costs a few steps.
constexpr std::size_t kForgottenAtOnce = 8;

bool silent_too_long(MonotonicClock::time_point last_seen, MonotonicClock::time_point now) {
  return now - last_seen >= RepeatedWarnings::kForgottenAfter;
}

std::vector<log::Field> told_fields(const std::vector<log::Field>& fields,
                                    const std::vector<std::string_view>& retold) {
  std::vector<log::Field> told;
  for (const log::Field& field : fields) {
    for (std::string_view name : retold) {
      if (field.name == name) told.push_back(field);
    }
  }
  return told;
}

bool same_fields(const std::vector<log::Field>& a, const std::vector<log::Field>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  }
  return true;
}

// Each text with its length before it, so that no two lists of fields read the same.
void append_text(std::string& out, std::string_view text) {
  const std::uint64_t size = text.size();
  char bytes[sizeof size];
  std::memcpy(bytes, &size, sizeof size);
  out.append(bytes, sizeof size);
  out.append(text);
}

}  // namespace

RepeatedWarnings::RepeatedWarnings(const MonotonicClock& clock) : clock_(clock) {
  crypto_shorthash_keygen(hash_key_.data());
}

void RepeatedWarnings::warn(std::string_view target, std::string_view message, std::vector<log::Field> kind,
                            std::vector<log::Field> fields, const std::vector<std::string_view>& retold) {
  Message& topic = message_of(target, message);
  const Seen now{++topic.warnings, clock_.now()};
  std::vector<log::Field> told = told_fields(fields, retold);
  for (Kind& held : topic.kinds) {
    if (!same_fields(held.fields, kind)) continue;
    held.seen_in_period = true;
    held.seen = now;
    if (same_fields(held.told, told) || topic.whole_lines_in_period() >= kRetoldLinesPerPeriod) {
      count(topic, held.unwritten, held.fields);
      return;
    }
    held.told = std::move(told);
    write_whole(topic, held, std::move(fields));
    return;
  }

  // A kind not seen before may have any of the period's whole lines; one that came when they
  // were spent, only the first ones; one already written, none.
  const std::uint64_t key = key_of(kind);
  std::size_t open_lines = kWholeLinesPerPeriod;
  if (const auto known = topic.remembered.find(key); known != topic.remembered.end()) {
    if (silent_too_long(known->second.seen.at, now.at)) {
      topic.remembered.erase(known);
    } else {
      known->second.seen = now;
      if (known->second.written) {
        count(topic, topic.other_kinds, {});
        return;
      }
      open_lines = kWholeLinesPerPeriod - kLinesForNewKindsOnly;
    }
  }
  if (topic.whole_lines_in_period() >= open_lines) {
    remember(topic, key, Remembered{now, false});
    count(topic, topic.other_kinds, {});
    return;
  }
  topic.remembered.erase(key);
  Kind& place = place_for_written_kind(topic);
  place = Kind{std::move(kind), std::move(told), key, 0, true, 0, now};
  write_whole(topic, place, std::move(fields));
}

void RepeatedWarnings::flush() {
  for (Message& topic : messages_) {
    for (Kind& kind : topic.kinds) write_count(topic, kind.unwritten, kind.fields);
    write_count(topic, topic.other_kinds, {});
  }
}

void RepeatedWarnings::end_period() {
  flush();
  const MonotonicClock::time_point now = clock_.now();
  for (Message& topic : messages_) {
    for (const Kind& kind : topic.kinds) {
      if (!kind.seen_in_period) remember(topic, kind.key, Remembered{kind.seen, true});
    }
    std::erase_if(topic.kinds, [](const Kind& kind) { return !kind.seen_in_period; });
    for (Kind& kind : topic.kinds) kind.seen_in_period = false;
    std::erase_if(topic.remembered, [now](const auto& entry) { return silent_too_long(entry.second.seen.at, now); });
    topic.whole_lines_before_period = topic.whole_lines;
  }
  std::erase_if(messages_, [](const Message& topic) { return topic.kinds.empty() && topic.remembered.empty(); });
}

std::size_t RepeatedWarnings::kinds_remembered() const {
  std::size_t remembered = 0;
  for (const Message& topic : messages_) remembered += topic.remembered.size();
  return remembered;
}

RepeatedWarnings::Message& RepeatedWarnings::message_of(std::string_view target, std::string_view message) {
  for (Message& known : messages_) {
    if (known.target == target && known.message == message) return known;
  }
  Message& added = messages_.emplace_back();
  added.target = target;
  added.message = message;
  return added;
}

std::uint64_t RepeatedWarnings::key_of(const std::vector<log::Field>& kind) const {
  std::string text;
  for (const log::Field& field : kind) {
    append_text(text, field.name);
    append_text(text, field.value);
  }
  std::array<unsigned char, crypto_shorthash_BYTES> hash{};
  crypto_shorthash(hash.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash_key_.data());
  std::uint64_t key = 0;
  std::memcpy(&key, hash.data(), sizeof key);
  return key;
}

// A free place, or the place of the kind whose last whole line is the oldest, its count
// written out first: the kinds written whole most lately keep theirs, so a new kind that
// keeps coming is counted under its own fields for a while. There is one to give: the budget
// is not spent, so fewer kinds than places have had a whole line in this period, and those
// keep their places.
RepeatedWarnings::Kind& RepeatedWarnings::place_for_written_kind(Message& topic) {
  if (topic.kinds.size() < kWholeLinesPerPeriod) return topic.kinds.emplace_back();
  Kind* given = nullptr;
  for (Kind& held : topic.kinds) {
    if (held.last_whole > topic.whole_lines_before_period) continue;
    if (given == nullptr || held.last_whole < given->last_whole) given = &held;
  }
  write_count(topic, given->unwritten, given->fields);
  remember(topic, given->key, Remembered{given->seen, true});
  return *given;
}

void RepeatedWarnings::remember(Message& topic, std::uint64_t key, Remembered remembered) {
  if (topic.remembered.size() >= kRememberedKinds && !topic.remembered.contains(key)) {
    forget_least_recently_seen(topic);
  }
  topic.remembered.insert_or_assign(key, remembered);
}

// Each warning is seen under a number of its own, so the kinds last seen before the cut are
// exactly the share to forget.
void RepeatedWarnings::forget_least_recently_seen(Message& topic) {
  std::vector<std::uint64_t> last_seen;
  last_seen.reserve(topic.remembered.size());
  for (const auto& [key, remembered] : topic.remembered) last_seen.push_back(remembered.seen.warning);
  const auto cut = last_seen.begin() + static_cast<std::ptrdiff_t>(last_seen.size() / kForgottenAtOnce);
  std::ranges::nth_element(last_seen, cut);
  const std::uint64_t kept_from = *cut;
  std::erase_if(topic.remembered, [kept_from](const auto& entry) { return entry.second.seen.warning < kept_from; });
}

void RepeatedWarnings::write_whole(Message& topic, Kind& kind, std::vector<log::Field> fields) {
  kind.last_whole = ++topic.whole_lines;
  log::warn(topic.target, topic.message, std::move(fields));
}

void RepeatedWarnings::count(const Message& topic, std::uint64_t& unwritten, const std::vector<log::Field>& kind) {
  if (++unwritten == kSummaryEvery) write_count(topic, unwritten, kind);
}

void RepeatedWarnings::write_count(const Message& topic, std::uint64_t& unwritten,
                                   const std::vector<log::Field>& kind) {
  if (unwritten == 0) return;
  std::vector<log::Field> fields = kind;
  fields.push_back(log::field("repeticiones", unwritten));
  log::warn(topic.target, topic.message, std::move(fields));
  unwritten = 0;
}

}  // namespace quelto::agent::session
