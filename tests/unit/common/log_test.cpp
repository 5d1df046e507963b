#include "common/log.hpp"

#include <gtest/gtest.h>

namespace quelto::log {
namespace {

TEST(LogFilter, DefaultEnablesOnlyTheAgentAtInfo) {
  const Filter f = Filter::default_filter();
  EXPECT_TRUE(f.enabled("quelto_agent", Level::info));
  EXPECT_TRUE(f.enabled("quelto_agent::session::runner", Level::warn));
  EXPECT_FALSE(f.enabled("quelto_agent::identity", Level::debug));
  EXPECT_FALSE(f.enabled("quelto_signaling::client", Level::error));
}

TEST(LogFilter, EnvironmentValues) {
  struct Case {
    const char* value;  // nullptr: variable unset
    const char* target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, "quelto_agent", Level::info, true},
      {"", "quelto_agent", Level::error, false},  // empty: silence
      {"verbose", "quelto_agent", Level::info, false},  // a bare word names a target
      {"verbose", "verbose::x", Level::trace, true},
      {"quelto_agent=loud", "quelto_agent", Level::debug, false},  // unknown level word: default filter
      {"quelto_agent=[x]", "quelto_agent", Level::info, true},
      {"quelto_agent=loud", "quelto_agent", Level::info, true},
      {"debug", "quelto_signaling::client", Level::debug, true},
      {"quelto_signaling=debug", "quelto_signaling::client", Level::debug, true},
      {"quelto_signaling=debug", "quelto_agent", Level::error, false},
      {"warn,quelto_agent::session=trace", "quelto_agent::session::runner", Level::trace, true},
      {"warn,quelto_agent::session=trace", "quelto_agent::identity", Level::info, false},
      {"quelto_agent=info,quelto_agent::identity=off", "quelto_agent::identity", Level::error, false},
      {"QUELTO_AGENT=INFO", "quelto_agent", Level::info, false},  // targets are case-sensitive
      {"quelto_agent=INFO", "quelto_agent", Level::info, true},   // level words are not
      {"quelto_agent", "quelto_agent", Level::trace, true},       // a bare target enables all levels
  };
  for (const auto& c : cases) {
    const Filter f = Filter::from_env_value(c.value);
    EXPECT_EQ(f.enabled(c.target, c.level), c.enabled)
        << "filter " << (c.value ? c.value : "(unset)") << " target " << c.target << " level " << level_name(c.level);
  }
}

TEST(LogFormat, LineHasLevelTargetMessageAndFields) {
  const Record r{Level::info, "quelto_agent", "arrancando", {field("version", "0.2.0"), field("n", 3)}};
  EXPECT_EQ(format_record(r, false), " INFO quelto_agent: arrancando version=0.2.0 n=3");
  EXPECT_NE(format_record(r, true).find("\x1b["), std::string::npos);
}

TEST(LogFormat, OutsideTextInAFieldCannotStartALineOfItsOwn) {
  const Record r{Level::warn, "quelto_agent", "visor", {field("nombre", "Eva\n2026-01-01T00:00:00Z  INFO falso\\")}};
  EXPECT_EQ(format_record(r, false), " WARN quelto_agent: visor nombre=Eva\\n2026-01-01T00:00:00Z  INFO falso\\\\");
}

TEST(LogCapture, RecordsOnlyWhatPassesTheFilter) {
  set_filter(Filter::default_filter());
  CaptureSink sink;
  info("quelto_agent::x", "visible", {field("k", "v")});
  debug("quelto_agent::x", "oculto");
  info("otra_cosa", "ajeno");
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_TRUE(sink.contains("visible"));
  EXPECT_EQ(sink.records()[0].fields[0].value, "v");
}

}  // namespace
}  // namespace quelto::log
