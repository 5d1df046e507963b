#include "agent/session/repeated_warnings.hpp"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"

namespace quelto::agent::session {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quelto_agent::prueba";
constexpr std::string_view kMessage = "bloqueado por intentos fallidos";

// What a message may cost in a period in which it was given `repeats` warnings, as the
// class states it: its whole lines; a count for each kind holding a place at the end and
// for each place given; the count of its other kinds; one for every thousand repeats.
constexpr std::size_t lines_a_period_at_most(std::uint64_t repeats) {
  constexpr std::size_t kWhole = RepeatedWarnings::kWholeLinesPerPeriod;
  return kWhole + (kWhole + kWhole) + 1 + repeats / RepeatedWarnings::kSummaryEvery;
}

std::string viewer(int n) { return std::to_string(100'000'000 + n); }

// One object's warnings of one message, period by period. Each kind is a viewer; a text,
// when given, is news when it changes.
class Summary {
 public:
  Summary(std::string name, log::CaptureSink& logs, const MonotonicClock& clock = system_monotonic_clock())
      : name_(std::move(name)), logs_(logs), warnings_(clock) {
    logs_.clear();
  }

  void warn(const std::string& visor, const std::string& text = "") {
    std::vector<log::Field> kind{log::field("visor", visor)};
    std::vector<log::Field> fields = kind;
    if (!text.empty()) fields.push_back(log::field("motivo", text));
    warnings_.warn(kTarget, kMessage, std::move(kind), std::move(fields), {"motivo"});
    ++warned_;
  }

  // Ends the period and returns its lines as "name=value" joined by blanks; shows what it
  // cost and checks that against the stated bound and that every warning is in some line.
  std::vector<std::string> end_period() {
    warnings_.end_period();
    std::vector<std::string> lines;
    std::uint64_t told = 0;
    for (const auto& record : logs_.records()) {
      std::string line;
      for (const auto& f : record.fields) line += (line.empty() ? "" : " ") + f.name + "=" + f.value;
      const auto at = line.find("repeticiones=");
      told += at == std::string::npos ? 1 : std::stoull(line.substr(at + 13));
      lines.push_back(std::move(line));
    }
    logs_.clear();
    const std::size_t bound = lines_a_period_at_most(warned_);
    std::cout << "[          ] " << name_ << ", period " << period_ << ": " << warned_ << " warnings, "
              << lines.size() << " lines (at most " << bound << "), " << warnings_.kinds_remembered()
              << " kinds remembered\n";
    EXPECT_LE(lines.size(), bound) << name_ << ", period " << period_;
    EXPECT_EQ(told, warned_) << name_ << ", period " << period_;
    warned_ = 0;
    ++period_;
    return lines;
  }

  std::size_t remembered() const { return warnings_.kinds_remembered(); }

  // The periods of `silence`, each `length` long and the last what is left, in which nothing
  // comes: they write nothing.
  void quiet_for(std::chrono::seconds silence, std::chrono::seconds length, ManualMonotonicClock& clock) {
    for (auto left = silence; left > std::chrono::seconds::zero(); left -= length) {
      clock.advance(std::min(left, length));
      warnings_.end_period();
    }
    EXPECT_TRUE(logs_.records().empty()) << name_;
  }

 private:
  std::string name_;
  log::CaptureSink& logs_;
  RepeatedWarnings warnings_;
  std::uint64_t warned_ = 0;
  int period_ = 0;
};

bool is_whole(const std::string& line) { return line.find("repeticiones=") == std::string::npos; }

// What the allocator has handed out, where it can tell (not under a sanitizer's own one).
std::optional<std::size_t> bytes_in_use() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;  // in small blocks and in blocks of their own
#else
  return std::nullopt;
#endif
}

// Kinds that come back every period (viewers still locked out that keep asking) are
// recognised and counted however many they are, and leave the whole lines to a kind not
// seen before (a viewer locked out since), which is written whole as soon as it comes.
TEST(RepeatedWarningsTest, ANewKindIsWrittenWholeAtOnceHoweverManyKindsKeepComing) {
  struct Way {
    const char* name;
    bool reversed_every_other_period;
    bool texts_change_every_period;
  };
  const Way ways[] = {{"in one order", false, false},
                      {"in the opposite order every other period", true, false},
                      {"with texts that change every period", false, true}};
  constexpr int kPeriods = 4;
  constexpr int kNewFrom = 1;
  const std::string fresh = "555555555";
  log::CaptureSink logs;
  for (int lasting : {11, 15, 50, 1000}) {
    for (const Way& way : ways) {
      const std::string name = std::to_string(lasting) + " lasting kinds " + way.name;
      SCOPED_TRACE(name);
      Summary summary(name, logs);
      std::map<std::string, int> whole;  // by kind, over every period
      for (int period = 0; period < kPeriods; ++period) {
        const bool reversed = way.reversed_every_other_period && period % 2 == 1;
        const std::string text = way.texts_change_every_period ? "intento " + std::to_string(period) : "";
        for (int i = 0; i < lasting; ++i) summary.warn(viewer(reversed ? lasting - 1 - i : i), text);
        if (period >= kNewFrom) summary.warn(fresh);
        const auto lines = summary.end_period();
        if (period == kNewFrom) {
          EXPECT_EQ(std::ranges::count(lines, "visor=" + fresh), 1) << ::testing::PrintToString(lines);
        }
        for (const auto& line : lines) {
          if (is_whole(line)) ++whole[line.substr(0, line.find(' '))];
        }
      }
      if (!way.texts_change_every_period) {
        for (const auto& [kind, n] : whole) EXPECT_EQ(n, 1) << kind << " is recognised when it comes back";
      }
    }
  }
}

// Kinds that came when a period's budget was spent are not hidden for good: each is written
// whole once in a later period, while whole lines are still left for a kind not seen before.
TEST(RepeatedWarningsTest, KindsThatCameWhenTheBudgetWasSpentAreEachWrittenWholeOnceLater) {
  constexpr int kLasting = 50;
  constexpr int kPeriods = 10;
  constexpr int kNewFrom = 3;
  const std::string fresh = "555555555";
  log::CaptureSink logs;
  Summary summary("50 kinds from the start", logs);
  std::map<std::string, int> whole;
  for (int period = 0; period < kPeriods; ++period) {
    for (int i = 0; i < kLasting; ++i) summary.warn(viewer(i));
    if (period >= kNewFrom) summary.warn(fresh);
    const auto lines = summary.end_period();
    if (period == kNewFrom) {
      EXPECT_EQ(std::ranges::count(lines, "visor=" + fresh), 1) << ::testing::PrintToString(lines);
    }
    for (const auto& line : lines) {
      if (is_whole(line)) ++whole[line];
    }
  }
  EXPECT_EQ(whole.size(), std::size_t{kLasting + 1});
  for (const auto& [line, n] : whole) EXPECT_EQ(n, 1) << line;
}

// Kinds that take turns (viewers locked out that ask a group at a time, each group every
// few periods) are recognised however long each one pauses: none is written whole twice, and
// they leave the whole lines to a kind not seen before (a viewer locked out since), which is
// written whole as soon as it comes and named in the period after.
TEST(RepeatedWarningsTest, KindsThatTakeTurnsAreRecognisedAfterTheirPausesAndANewKindIsWrittenWholeAtOnce) {
  struct Rotation {
    int groups;     // one comes a period, so each kind every `groups` periods
    int per_group;
  };
  const Rotation rotations[] = {{2, 12}, {2, 50}, {2, 1000},  {3, 12},  {3, 50},
                                {3, 1000}, {10, 12}, {10, 50}, {10, 1000}};
  const std::string fresh = "555555555";
  log::CaptureSink logs;
  for (const Rotation& rotation : rotations) {
    const std::string name = std::to_string(rotation.groups) + " groups of " + std::to_string(rotation.per_group) +
                             " kinds taking turns";
    SCOPED_TRACE(name);
    Summary summary(name, logs);
    // Every group has come once before the new kind, and comes back once after.
    const int new_from = rotation.groups;
    std::map<std::string, int> whole;  // by line, over every period
    for (int period = 0; period < 2 * rotation.groups; ++period) {
      const int group = period % rotation.groups;
      for (int i = 0; i < rotation.per_group; ++i) summary.warn(viewer(group * rotation.per_group + i));
      if (period >= new_from) summary.warn(fresh);
      const auto lines = summary.end_period();
      if (period == new_from) {
        EXPECT_EQ(std::ranges::count(lines, "visor=" + fresh), 1) << ::testing::PrintToString(lines);
      }
      if (period == new_from + 1) {
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
          return line == "visor=" + fresh || line.starts_with("visor=" + fresh + " repeticiones=");
        })) << "named whole or in a count of its own: " << ::testing::PrintToString(lines);
      }
      for (const auto& line : lines) {
        if (is_whole(line)) ++whole[line];
      }
    }
    for (const auto& [line, n] : whole) EXPECT_EQ(n, 1) << line << " is recognised when it comes back";
  }
}

// A peer can send as many kinds as it likes: far more than are remembered, some of them
// every period and the rest new each time. Lines and memory stay within their bounds and no
// count is lost; quiet periods forget no kind, a day of silence forgets every one.
TEST(RepeatedWarningsTest, AFloodOfKindsFarPastWhatIsRememberedStaysWithinItsBoundsAndLosesNoCount) {
  constexpr int kKinds = 10 * RepeatedWarnings::kRememberedKinds;
  log::CaptureSink logs;
  ManualMonotonicClock clock;
  Summary summary("a flood of kinds", logs, clock);
  std::size_t most_remembered = 0;
  const std::optional<std::size_t> bytes_before = bytes_in_use();
  std::optional<std::size_t> bytes_full;
  std::vector<std::string> last_lines;
  for (int period = 0; period < 3; ++period) {
    for (int i = 0; i < kKinds; ++i) {
      // Half of them every period, the other half new each time.
      summary.warn(viewer(i % 2 == 0 ? i : kKinds * (period + 1) + i));
      most_remembered = std::max(most_remembered, summary.remembered());
      if (!bytes_full && summary.remembered() == RepeatedWarnings::kRememberedKinds) bytes_full = bytes_in_use();
    }
    last_lines = summary.end_period();
  }
  std::cout << "[          ] at most " << most_remembered << " kinds remembered\n";
  if (bytes_before && bytes_full) {
    std::cout << "[          ] memory of a message remembering them: " << (*bytes_full - *bytes_before) / 1024
              << " KiB, " << (*bytes_full - *bytes_before) / RepeatedWarnings::kRememberedKinds << " bytes a kind\n";
  }
  EXPECT_EQ(most_remembered, RepeatedWarnings::kRememberedKinds);

  // A kind written whole in the last period, which held a place at its end.
  const auto written = std::ranges::find_if(last_lines, is_whole);
  ASSERT_NE(written, last_lines.end());
  const std::string kind = written->substr(written->find('=') + 1);
  const std::size_t remembered = summary.remembered();
  EXPECT_TRUE(summary.end_period().empty());
  clock.advance(RepeatedWarnings::kForgottenAfter - 1s);
  EXPECT_TRUE(summary.end_period().empty());
  EXPECT_EQ(summary.remembered(), remembered + RepeatedWarnings::kWholeLinesPerPeriod)
      << "the kinds that held a place are remembered too, and no kind is forgotten yet";
  summary.warn(kind);
  EXPECT_EQ(summary.end_period(), std::vector<std::string>{"repeticiones=1"})
      << "a kind back after quiet periods is counted with the other kinds";

  clock.advance(RepeatedWarnings::kForgottenAfter);
  EXPECT_TRUE(summary.end_period().empty());
  EXPECT_EQ(summary.remembered(), 0u) << "a day of silence forgets every kind";
  summary.warn(kind);
  EXPECT_EQ(summary.end_period(), std::vector<std::string>{"visor=" + kind})
      << "a kind back after a day of silence is written whole again";
}

// A kind is forgotten after a day of silence, not a moment before: whether a period ended
// since (which drops it) or not (it is found silent when it comes back), or the service
// loop's periods of 5 s went by all the while (over 17,000 of them), and whether it was
// written whole or came when the budget was spent. Each kind comes in a period whose first
// `kWholeLinesPerPeriod - kLinesForNewKindsOnly` whole lines are spent, where only a kind that
// looks new may have a whole line.
TEST(RepeatedWarningsTest, AKindIsWrittenWholeAgainAfterADayOfSilenceAndCountedUntilThen) {
  struct Case {
    const char* name;
    std::chrono::seconds silence;
    bool period_ends_after_it;
    bool forgotten;
    std::chrono::seconds period{};  // when periods go by all the while, their length
  };
  const Case cases[] = {
      {"a day less a second", RepeatedWarnings::kForgottenAfter - 1s, false, false},
      {"a day less a second, and a period's end", RepeatedWarnings::kForgottenAfter - 1s, true, false},
      {"a day less a second, in periods of 5 s", RepeatedWarnings::kForgottenAfter - 1s, false, false, 5s},
      {"a day", RepeatedWarnings::kForgottenAfter, false, true},
      {"a day, and a period's end", RepeatedWarnings::kForgottenAfter, true, true},
      {"a day, in periods of 5 s", RepeatedWarnings::kForgottenAfter, false, true, 5s},
  };
  constexpr int kSpent = RepeatedWarnings::kWholeLinesPerPeriod - RepeatedWarnings::kLinesForNewKindsOnly;
  log::CaptureSink logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualMonotonicClock clock;
    Summary summary(c.name, logs, clock);
    // Ten kinds written whole and held, and one that came when the budget was spent.
    const std::string written = viewer(0), unwritten = viewer(10);
    for (int i = 0; i <= 10; ++i) summary.warn(viewer(i));
    summary.end_period();
    summary.end_period();  // they give up their places
    if (c.period != std::chrono::seconds::zero()) {
      summary.quiet_for(c.silence, c.period, clock);
    } else {
      clock.advance(c.silence);
    }
    if (c.period_ends_after_it) summary.end_period();
    for (int i = 0; i < kSpent; ++i) summary.warn(viewer(100 + i));
    summary.warn(written);
    summary.warn(unwritten);
    auto lines = summary.end_period();
    lines.erase(lines.begin(), lines.begin() + kSpent);
    if (c.forgotten) {
      EXPECT_EQ(lines, (std::vector<std::string>{"visor=" + written, "visor=" + unwritten}));
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"repeticiones=2"});
    }
  }
}

// When a message remembers all it may, it forgets the kinds it has seen least recently,
// however often it saw them before: a kind that keeps coming survives a flood of new kinds
// far past the memory, one that stopped coming long enough before the flood's end does not.
// Each is then asked about in a period of its own: a remembered kind is counted, a forgotten
// one looks new and is written whole.
TEST(RepeatedWarningsTest, AFullMemoryForgetsTheKindsSeenLeastRecently) {
  constexpr int kFlood = 2 * RepeatedWarnings::kRememberedKinds;
  struct Case {
    const char* name;
    int comes_until;  // in eighths of the flood, every thousand of its kinds; -1: not before it
    bool remembered;
  };
  const Case cases[] = {
      {"seen only while it held a place", -1, false},
      {"seen again just before the flood", 0, false},
      {"seen all through the flood's first half", 4, false},
      {"seen all through the flood but its last eighth", 7, true},
      {"seen all through the flood", 8, true},
  };
  log::CaptureSink logs;
  Summary summary("a full memory", logs);
  const auto kind_of = [&](const Case& c) { return viewer(static_cast<int>(&c - cases)); };
  // Each case's kind is written whole and loses its place in a quiet period: remembered as written.
  for (const Case& c : cases) summary.warn(kind_of(c));
  summary.end_period();
  summary.end_period();
  ASSERT_EQ(summary.remembered(), std::size(cases));
  std::size_t most_remembered = 0;
  for (int i = 0; i <= kFlood; ++i) {
    if (i % 1000 == 0) {
      for (const Case& c : cases) {
        if (8 * i <= c.comes_until * kFlood) summary.warn(kind_of(c));
      }
    }
    if (i < kFlood) summary.warn(viewer(1'000'000 + i));
    most_remembered = std::max(most_remembered, summary.remembered());
  }
  summary.end_period();
  EXPECT_EQ(most_remembered, RepeatedWarnings::kRememberedKinds);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    summary.warn(kind_of(c));
    EXPECT_EQ(summary.end_period(), std::vector<std::string>{c.remembered ? "repeticiones=1" : "visor=" + kind_of(c)});
  }
}

}  // namespace
}  // namespace quelto::agent::session
