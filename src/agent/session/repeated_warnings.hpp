#pragma once
// Warnings a viewer can cause at will, one per frame it sends: the first of each kind in a
// session is written; later ones are counted, and the count is written every
// `kSummaryEvery` and when the session goes. A flood then costs a few lines, not one per
// frame.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace quelto::agent::session {

class RepeatedWarnings {
 public:
  static constexpr std::uint64_t kSummaryEvery = 1000;

  RepeatedWarnings() = default;
  RepeatedWarnings(const RepeatedWarnings&) = delete;
  RepeatedWarnings& operator=(const RepeatedWarnings&) = delete;
  ~RepeatedWarnings() { flush(); }

  // One warning; its kind is the target, the message and the fields together.
  void warn(std::string_view target, std::string_view message, std::vector<log::Field> fields = {}) {
    for (Kind& kind : kinds_) {
      if (kind.target != target || kind.message != message || !same_fields(kind.fields, fields)) continue;
      if (++kind.unwritten == kSummaryEvery) write_count(kind);
      return;
    }
    log::warn(target, message, fields);
    kinds_.push_back(Kind{std::string(target), std::string(message), std::move(fields), 0});
  }

  // Writes the counts not written yet.
  void flush() {
    for (Kind& kind : kinds_) {
      if (kind.unwritten > 0) write_count(kind);
    }
  }

 private:
  struct Kind {
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
    std::uint64_t unwritten = 0;  // repeats not yet in a summary line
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
