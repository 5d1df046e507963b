#include "agent/session/repeated_warnings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace quelto::agent::session {
namespace {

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
  Summary(std::string name, log::CaptureSink& logs) : name_(std::move(name)), logs_(logs) { logs_.clear(); }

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

 private:
  std::string name_;
  log::CaptureSink& logs_;
  RepeatedWarnings warnings_;
  std::uint64_t warned_ = 0;
  int period_ = 0;
};

bool is_whole(const std::string& line) { return line.find("repeticiones=") == std::string::npos; }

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

// A peer can send as many kinds as it likes: far more than are remembered, some of them
// every period and the rest new each time. Lines and memory stay within their bounds, no
// count is lost, and a quiet period forgets every kind.
TEST(RepeatedWarningsTest, AFloodOfKindsFarPastWhatIsRememberedStaysWithinItsBoundsAndLosesNoCount) {
  constexpr int kKinds = 40'000;
  static_assert(kKinds > 2 * RepeatedWarnings::kRememberedKinds);
  log::CaptureSink logs;
  Summary summary("a flood of kinds", logs);
  std::size_t most_remembered = 0;
  for (int period = 0; period < 3; ++period) {
    for (int i = 0; i < kKinds; ++i) {
      // Half of them every period, the other half new each time.
      summary.warn(viewer(i % 2 == 0 ? i : kKinds * (period + 1) + i));
      most_remembered = std::max(most_remembered, summary.remembered());
    }
    summary.end_period();
  }
  std::cout << "[          ] at most " << most_remembered << " kinds remembered\n";
  EXPECT_EQ(most_remembered, RepeatedWarnings::kRememberedKinds);
  EXPECT_TRUE(summary.end_period().empty());
  EXPECT_EQ(summary.remembered(), 0u);
  summary.warn(viewer(kKinds - 2));
  EXPECT_EQ(summary.end_period(), std::vector<std::string>{"visor=" + viewer(kKinds - 2)})
      << "a kind forgotten after a quiet period is written whole again";
}

}  // namespace
}  // namespace quelto::agent::session
