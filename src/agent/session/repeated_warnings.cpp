#include "agent/session/repeated_warnings.hpp"

#include <cstring>
#include <utility>

#include "crypto/sodium.hpp"

namespace quelto::agent::session {

namespace {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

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

RepeatedWarnings::RepeatedWarnings() {
  crypto_shorthash_keygen(hash_key_.data());
}

void RepeatedWarnings::warn(std::string_view target, std::string_view message, std::vector<log::Field> kind,
                            std::vector<log::Field> fields, const std::vector<std::string_view>& retold) {
  Message& topic = message_of(target, message);
  topic.seen_in_period = true;
  std::vector<log::Field> told = told_fields(fields, retold);
  for (Kind& held : topic.kinds) {
    if (!same_fields(held.fields, kind)) continue;
    held.seen_in_period = true;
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
    known->second.period = period_;
    if (known->second.written) {
      count(topic, topic.other_kinds, {});
      return;
    }
    open_lines = kWholeLinesPerPeriod - kLinesForNewKindsOnly;
  }
  if (topic.whole_lines_in_period() >= open_lines) {
    remember(topic, key, period_, false);
    count(topic, topic.other_kinds, {});
    return;
  }
  topic.remembered.erase(key);
  Kind& place = place_for_written_kind(topic);
  place = Kind{std::move(kind), std::move(told), key, 0, true, 0};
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
  for (Message& topic : messages_) {
    std::erase_if(topic.kinds, [](const Kind& kind) { return !kind.seen_in_period; });
    for (Kind& kind : topic.kinds) kind.seen_in_period = false;
    std::erase_if(topic.remembered, [this](const auto& entry) { return entry.second.period != period_; });
    topic.whole_lines_before_period = topic.whole_lines;
  }
  std::erase_if(messages_, [](const Message& topic) { return !topic.seen_in_period; });
  for (Message& topic : messages_) topic.seen_in_period = false;
  ++period_;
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
// keep their places. The kind that loses its place was seen in this period or the one
// before, since kinds that miss a whole period are dropped.
RepeatedWarnings::Kind& RepeatedWarnings::place_for_written_kind(Message& topic) {
  if (topic.kinds.size() < kWholeLinesPerPeriod) return topic.kinds.emplace_back();
  Kind* given = nullptr;
  for (Kind& held : topic.kinds) {
    if (held.last_whole > topic.whole_lines_before_period) continue;
    if (given == nullptr || held.last_whole < given->last_whole) given = &held;
  }
  write_count(topic, given->unwritten, given->fields);
  remember(topic, given->key, given->seen_in_period ? period_ : period_ - 1, true);
  return *given;
}

void RepeatedWarnings::remember(Message& topic, std::uint64_t key, std::uint32_t period, bool written) {
  if (topic.remembered.size() >= kRememberedKinds && !topic.remembered.contains(key)) return;
  topic.remembered.insert_or_assign(key, Remembered{period, written});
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
