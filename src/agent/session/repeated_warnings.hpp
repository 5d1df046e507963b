#pragma once
// Warnings a peer can cause at will, one per frame or message it sends: the first of each
// kind is written; later ones are counted, and the count is written every `kSummaryEvery`,
// at the end of a period when its owner keeps periods, and when the owner goes. A flood
// then costs a few lines, not one per frame. A session keeps one for the whole session; the
// service loop keeps one for its signaling messages and ends a period on every
// housekeeping tick.
//
// A kind is the target, the message and the fields that name it; every caller names its
// kinds from a small fixed set (channel labels, message types, a locked-out viewer), so
// the table stays small.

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
  // belong in `fields` only. A count line carries `kind` and "repeticiones".
  void warn(std::string_view target, std::string_view message, std::vector<log::Field> kind,
            std::vector<log::Field> fields) {
    for (Kind& known : kinds_) {
      if (known.target != target || known.message != message || !same_fields(known.fields, kind)) continue;
      known.seen_in_period = true;
      if (++known.unwritten == kSummaryEvery) write_count(known);
      return;
    }
    log::warn(target, message, std::move(fields));
    kinds_.push_back(Kind{std::string(target), std::string(message), std::move(kind), 0, true});
  }

  // Writes the counts not written yet.
  void flush() {
    for (Kind& kind : kinds_) {
      if (kind.unwritten > 0) write_count(kind);
    }
  }

  // Writes the counts not written yet and forgets the kinds not seen in this period: once a
  // flood has been over for a whole period, the next warning of its kind is written whole.
  void end_period() {
    flush();
    std::erase_if(kinds_, [](const Kind& kind) { return !kind.seen_in_period; });
    for (Kind& kind : kinds_) kind.seen_in_period = false;
  }

 private:
  struct Kind {
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
    std::uint64_t unwritten = 0;  // repeats not yet in a count line
    bool seen_in_period = true;   // since the last `end_period`
  };

  static bool same_fields(const std::vector<log::Field>& a, const std::vector<log::Field>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
    }
    return true;
  }

  static void write_count(Kind& kind) {
    std::vector<log::Field> fields = kind.fields;
    fields.push_back(log::field("repeticiones", kind.unwritten));
    log::warn(kind.target, kind.message, std::move(fields));
    kind.unwritten = 0;
  }

  std::vector<Kind> kinds_;
};

}  // namespace quelto::agent::session
