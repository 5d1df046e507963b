#pragma once
// Warnings a peer can cause at will, one per frame or message it sends: the first of each
// kind is written; later ones are counted, and the count is written every `kSummaryEvery`,
// at the end of a period when its owner keeps periods, and when the owner goes. A flood
// then costs a few lines, not one per frame. A session keeps one for the whole session; the
// service loop keeps one for its signaling messages and ends a period on every
// housekeeping tick.
//
// A kind is the target, the message and the fields that name it. Some callers take a kind's
// name from what the peer sends (a server error's code, a locked-out viewer), and a warning
// may carry a text worth telling again when it changes; so each message (with its target)
// writes at most `kWholeLinesPerPeriod` whole lines a period and keeps as many kinds, each
// with its count. Past that budget a changed text is only counted with its kind, and a new
// kind goes into one count of the message's other kinds, written without kind fields.
//
// Kinds that keep coming must not hide a new one. One that is only counted costs no whole
// line, so a new kind takes a free place or else the place of the kind whose last whole
// line is the latest before this period, whose count is written out first: the kinds held
// longest keep their places, and when more kinds keep coming than there are places only a
// few places change hands each period. A changed text is written again only within the
// first `kRetoldLinesPerPeriod` whole lines of a period, so kinds whose texts keep changing
// leave the rest to new kinds. A new kind is thus written whole when first seen, unless
// other new kinds have spent the period's budget before it; then in a later period.
//
// Whatever the peer sends, a message costs per period at most `kWholeLinesPerPeriod` whole
// lines, a count for each kind held at the period's start and for each place given, one
// for its other kinds, and one for every `kSummaryEvery` repeats. A kind written whole in a
// period keeps its place to the period's end (there are fewer of them than places while the
// budget lasts), so one that lost its place costs at most a whole line a period.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace quelto::agent::session {

class RepeatedWarnings {
 public:
  static constexpr std::uint64_t kSummaryEvery = 1000;
  static constexpr std::size_t kWholeLinesPerPeriod = 10;
  static constexpr std::size_t kRetoldLinesPerPeriod = kWholeLinesPerPeriod / 2;

  RepeatedWarnings() = default;
  RepeatedWarnings(RepeatedWarnings&&) = default;
  RepeatedWarnings(const RepeatedWarnings&) = delete;
  RepeatedWarnings& operator=(const RepeatedWarnings&) = delete;
  RepeatedWarnings& operator=(RepeatedWarnings&&) = delete;
  ~RepeatedWarnings() { flush(); }

  // One warning whose fields all name its kind.
  void warn(std::string_view target, std::string_view message, std::vector<log::Field> fields = {}) {
    std::vector<log::Field> kind = fields;
    warn(target, message, std::move(kind), std::move(fields));
  }

  // One warning of the kind that `kind` names, written with `fields` when it is the first
  // of its kind; fields that differ from one repeat to the next (an error text, a sender)
  // belong in `fields` only. The fields of `fields` that `retold` names are news when they
  // change: a warning whose values of them differ from those of its kind's last whole line
  // is written whole again. A count line carries `kind` and "repeticiones".
  void warn(std::string_view target, std::string_view message, std::vector<log::Field> kind,
            std::vector<log::Field> fields, const std::vector<std::string_view>& retold = {}) {
    Message& topic = message_of(target, message);
    topic.seen_in_period = true;
    std::vector<log::Field> told = told_fields(fields, retold);
    for (Kind& known : topic.kinds) {
      if (!same_fields(known.fields, kind)) continue;
      known.seen_in_period = true;
      if (same_fields(known.told, told) || topic.whole_lines_in_period() >= kRetoldLinesPerPeriod) {
        count(topic, known.unwritten, known.fields);
        return;
      }
      known.told = std::move(told);
      write_whole(topic, known, std::move(fields));
      return;
    }
    if (topic.whole_lines_in_period() >= kWholeLinesPerPeriod) {
      count(topic, topic.other_kinds, {});
      return;
    }
    Kind& place = place_for_new_kind(topic);
    place = Kind{std::move(kind), std::move(told), 0, true, 0};
    write_whole(topic, place, std::move(fields));
  }

  // Writes the counts not written yet.
  void flush() {
    for (Message& topic : messages_) {
      for (Kind& kind : topic.kinds) write_count(topic, kind.unwritten, kind.fields);
      write_count(topic, topic.other_kinds, {});
    }
  }

  // Writes the counts not written yet, forgets the kinds not seen in this period and starts
  // the next one with the whole budget of lines: once a flood has been over for a whole
  // period, the next warning of its kind is written whole.
  void end_period() {
    flush();
    for (Message& topic : messages_) {
      std::erase_if(topic.kinds, [](const Kind& kind) { return !kind.seen_in_period; });
      for (Kind& kind : topic.kinds) kind.seen_in_period = false;
      topic.whole_lines_before_period = topic.whole_lines;
    }
    std::erase_if(messages_, [](const Message& topic) { return !topic.seen_in_period; });
    for (Message& topic : messages_) topic.seen_in_period = false;
  }

 private:
  struct Kind {
    std::vector<log::Field> fields;
    std::vector<log::Field> told;  // the retold fields of its last whole line
    std::uint64_t unwritten = 0;   // repeats not yet in a count line
    bool seen_in_period = true;    // since the last `end_period`
    std::uint64_t last_whole = 0;  // the number of its last whole line among its message's
  };
  struct Message {
    std::string target;
    std::string message;
    std::vector<Kind> kinds;
    std::uint64_t other_kinds = 0;  // repeats of kinds without a place not yet counted
    std::uint64_t whole_lines = 0;  // since the message was first warned
    std::uint64_t whole_lines_before_period = 0;
    bool seen_in_period = true;

    std::uint64_t whole_lines_in_period() const { return whole_lines - whole_lines_before_period; }
  };

  Message& message_of(std::string_view target, std::string_view message) {
    for (Message& known : messages_) {
      if (known.target == target && known.message == message) return known;
    }
    return messages_.emplace_back(Message{std::string(target), std::string(message), {}, 0, 0, 0, true});
  }

  static std::vector<log::Field> told_fields(const std::vector<log::Field>& fields,
                                             const std::vector<std::string_view>& retold) {
    std::vector<log::Field> told;
    for (const log::Field& field : fields) {
      for (std::string_view name : retold) {
        if (field.name == name) told.push_back(field);
      }
    }
    return told;
  }

  static bool same_fields(const std::vector<log::Field>& a, const std::vector<log::Field>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
    }
    return true;
  }

  // A free place, or the place of the kind whose last whole line is the latest before this
  // period, its count written out first. There is one: the budget is not spent, so fewer
  // kinds than places have had a whole line in this period, and those keep their places.
  static Kind& place_for_new_kind(Message& topic) {
    if (topic.kinds.size() < kWholeLinesPerPeriod) return topic.kinds.emplace_back();
    Kind* given = nullptr;
    for (Kind& held : topic.kinds) {
      if (held.last_whole > topic.whole_lines_before_period) continue;
      if (given == nullptr || held.last_whole > given->last_whole) given = &held;
    }
    write_count(topic, given->unwritten, given->fields);
    return *given;
  }

  static void write_whole(Message& topic, Kind& kind, std::vector<log::Field> fields) {
    kind.last_whole = ++topic.whole_lines;
    log::warn(topic.target, topic.message, std::move(fields));
  }

  static void count(const Message& topic, std::uint64_t& unwritten, const std::vector<log::Field>& kind) {
    if (++unwritten == kSummaryEvery) write_count(topic, unwritten, kind);
  }

  static void write_count(const Message& topic, std::uint64_t& unwritten, const std::vector<log::Field>& kind) {
    if (unwritten == 0) return;
    std::vector<log::Field> fields = kind;
    fields.push_back(log::field("repeticiones", unwritten));
    log::warn(topic.target, topic.message, std::move(fields));
    unwritten = 0;
  }

  std::vector<Message> messages_;
};

}  // namespace quelto::agent::session
