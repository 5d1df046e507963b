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
// writes at most `kWholeLinesPerPeriod` whole lines a period, and only as many kinds hold a
// place, where their repeats are counted under their own fields. The repeats of every other
// kind go into one count of the message's other kinds, written without kind fields.
//
// Kinds that keep coming must not hide a new one, however many they are and however they take
// turns: whole lines must go to kinds not seen before, not to kinds that come back. So each
// message also remembers the kinds without a place that it has seen, up to `kRememberedKinds`
// of them, each as a hash of its fields under a key drawn at random for this object (two kinds
// that share a hash are taken for one, so a collision can cost a kind its whole line, never a
// count, and a peer cannot aim at one), with when it was last seen.
// - A kind written whole takes a place: a free one, or that of the kind whose last whole line
//   is the oldest, whose count is written out first; kinds written whole in this period keep
//   theirs. A kind holding a place that was not seen in a period gives it up at the period's
//   end, its count written first. Either way the kind that lost its place is remembered as
//   written: when it comes back it is counted with the other kinds and takes no whole line.
// - A kind that came when the period's whole lines were spent is remembered as not written,
//   and is written whole when it comes back, but only while fewer than
//   `kWholeLinesPerPeriod - kLinesForNewKindsOnly` whole lines have been written in the
//   period; a changed text of a kind with a place is likewise written again only within the
//   period's first `kRetoldLinesPerPeriod` whole lines.
// So the last `kLinesForNewKindsOnly` whole lines of every period are left to kinds not seen
// before, and a new kind is written whole when first seen unless at least that many other new
// kinds came before it in the period. Those that came too late are written whole in later
// periods, in the order they come, at least one a period unless new kinds take those lines.
//
// A kind is recognised however long it pauses, until one of two things forgets it:
// - Silence: a remembered kind not seen for `kForgottenAfter` looks new again, and the next
//   warning of its kind is written whole; a period's end drops it. (A kind keeps a place only
//   while it comes every period, or for good when its owner keeps no periods.) To hide a new
//   kind, at least `kLinesForNewKindsOnly` kinds must look new in its period; a kind taking
//   turns with others looks new only once it has missed 17,280 periods of the service loop's
//   5 s, so a rotation that makes even one kind look new in every period takes more kinds
//   than are remembered, and more viewers than the lockout registry holds (10,000).
// - A full memory: a message that meets a kind not remembered while it remembers
//   `kRememberedKinds` forgets the eighth of them seen least recently (kinds taking turns
//   stay, whatever their order, as long as fewer than that many take turns). Those forgotten
//   look new when they come back and take whole lines within the same budget, so more than
//   16,384 kinds taking turns in one message can again hide a new one.
// A message that holds and remembers no kind is dropped at a period's end.
//
// Whatever the peer sends, a message costs per period at most `kWholeLinesPerPeriod` whole
// lines; a count for each kind holding a place at the period's end and for each place given
// (one per whole line at most); one for its other kinds; and one for every `kSummaryEvery`
// repeats. It keeps at most `kWholeLinesPerPeriod` kinds with their fields, and
// `kRememberedKinds` remembered kinds of 32 bytes each in a hash table: about 940 KiB with the
// table's own cost and the allocator's (measured with glibc), and 128 KiB more for a moment
// while it forgets. Messages are the callers' own texts, so there are few.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"

namespace quelto::agent::session {

class RepeatedWarnings {
 public:
  static constexpr std::uint64_t kSummaryEvery = 1000;
  static constexpr std::size_t kWholeLinesPerPeriod = 10;
  static constexpr std::size_t kRetoldLinesPerPeriod = kWholeLinesPerPeriod / 2;
  static constexpr std::size_t kLinesForNewKindsOnly = 4;
  // Far more than the viewers the lockout registry can hold, so every locked-out viewer that
  // keeps asking is recognised.
  static constexpr std::size_t kRememberedKinds = 16'384;
  // Long enough that no rotation of kinds reaches it without more kinds than are remembered.
  static constexpr std::chrono::hours kForgottenAfter{24};

  explicit RepeatedWarnings(const MonotonicClock& clock = system_monotonic_clock());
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
  // is written whole again while its kind holds a place. A count line carries `kind` and
  // "repeticiones".
  void warn(std::string_view target, std::string_view message, std::vector<log::Field> kind,
            std::vector<log::Field> fields, const std::vector<std::string_view>& retold = {});

  // Writes the counts not written yet.
  void flush();

  // Writes the counts not written yet, takes their places from the kinds not seen in this
  // period, forgets those silent for `kForgottenAfter` and starts the next period with the
  // whole budget of lines.
  void end_period();

  // The kinds remembered without a place, over all messages: what its memory grows with.
  std::size_t kinds_remembered() const;

 private:
  // When a kind was last seen: the number of that warning among its message's, which orders
  // the kinds seen at one reading of the clock as well, and the time, for its silence.
  struct Seen {
    std::uint64_t warning = 0;
    MonotonicClock::time_point at{};
  };
  struct Kind {
    std::vector<log::Field> fields;
    std::vector<log::Field> told;  // the retold fields of its last whole line
    std::uint64_t key = 0;         // the hash of `fields`
    std::uint64_t unwritten = 0;   // repeats not yet in a count line
    bool seen_in_period = true;    // since the last `end_period`
    std::uint64_t last_whole = 0;  // the number of its last whole line among its message's
    Seen seen;
  };
  struct Remembered {
    Seen seen;
    bool written = false;  // whether a whole line of it was written
  };
  struct Message {
    std::string target;
    std::string message;
    std::vector<Kind> kinds;                                    // those holding a place
    std::unordered_map<std::uint64_t, Remembered> remembered;  // by the hash of the kind's fields
    std::uint64_t other_kinds = 0;  // repeats of kinds without a place not yet counted
    std::uint64_t whole_lines = 0;  // since the message was first warned
    std::uint64_t whole_lines_before_period = 0;
    std::uint64_t warnings = 0;     // since the message was first warned

    std::uint64_t whole_lines_in_period() const { return whole_lines - whole_lines_before_period; }
  };

  Message& message_of(std::string_view target, std::string_view message);
  std::uint64_t key_of(const std::vector<log::Field>& kind) const;
  Kind& place_for_written_kind(Message& topic);
  static void remember(Message& topic, std::uint64_t key, Remembered remembered);
  static void forget_least_recently_seen(Message& topic);

  static void write_whole(Message& topic, Kind& kind, std::vector<log::Field> fields);
  static void count(const Message& topic, std::uint64_t& unwritten, const std::vector<log::Field>& kind);
  static void write_count(const Message& topic, std::uint64_t& unwritten, const std::vector<log::Field>& kind);

  const MonotonicClock& clock_;
  std::array<unsigned char, 16> hash_key_{};
  std::vector<Message> messages_;
};

}  // namespace quelto::agent::session
