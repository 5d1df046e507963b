#include "platform/test_knobs.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quelto::platform {
namespace {

using namespace std::chrono_literals;

Environment environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    if (const auto it = values.find(std::string(name)); it != values.end()) return it->second;
    return std::nullopt;
  };
}

TEST(TestKnobs, ReadOnlyInBuildsMadeForTests) {
  const auto knobs = read_test_knobs(environment_of({{"QUELTO_PRUEBAS", "loopback;tiempos=1,2,3"},
                                                     {"QUELTO_PRUEBAS_PORTAPAPELES", "/tmp/portapapeles"},
                                                     {"QUELTO_PRUEBAS_SIN_SAS", "1"},
                                                     {"QUELTO_PRUEBAS_SERVICIO", "1"}}));
  ASSERT_TRUE(knobs) << knobs.error().to_string();
  if (!kTestKnobsBuilt) {
    // A shipped agent: the variables change nothing, and a bad one stops nothing.
    EXPECT_FALSE(knobs->loopback_ice || knobs->timeouts || knobs->clipboard_file || knobs->without_sas ||
                 knobs->as_service);
    EXPECT_TRUE(read_test_knobs(environment_of({{"QUELTO_PRUEBAS", "tiempos=x"}})));
    return;
  }
  EXPECT_TRUE(knobs->loopback_ice);
  ASSERT_TRUE(knobs->timeouts);
  EXPECT_EQ(*knobs->timeouts, (std::array<std::chrono::milliseconds, 3>{1ms, 2ms, 3ms}));
  EXPECT_EQ(knobs->clipboard_file, std::filesystem::path("/tmp/portapapeles"));
  EXPECT_TRUE(knobs->without_sas);
  EXPECT_TRUE(knobs->as_service);

  const auto none = read_test_knobs(
      environment_of({{"QUELTO_PRUEBAS", ""}, {"QUELTO_PRUEBAS_SIN_SAS", ""}, {"QUELTO_PRUEBAS_SERVICIO", ""}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->loopback_ice || none->timeouts || none->clipboard_file || none->without_sas || none->as_service);
}

TEST(TestKnobs, AValueThatDoesNotReadIsRefusedNotTakenForZero) {
  if (!kTestKnobsBuilt) GTEST_SKIP() << "built without QUELTO_TEST_KNOBS";
  for (const char* value : {"tiempos=abc,1,2", "tiempos=1,2", "tiempos=1,2,3,4", "tiempos=1,,3", "tiempos=-1,2,3",
                            "tiempos=+1,2,3", "tiempos= 1,2,3", "tiempos=4294967296,1,1", "loopback;", "Loopback",
                            "loopback;tiempos=1,2,x", "ice=loopback"}) {
    SCOPED_TRACE(value);
    const auto knobs = read_test_knobs(environment_of({{"QUELTO_PRUEBAS", value}}));
    ASSERT_FALSE(knobs);
    EXPECT_TRUE(knobs.error().to_string().starts_with("QUELTO_PRUEBAS no se entiende: ")) << knobs.error().to_string();
  }
  const auto largest = read_test_knobs(environment_of({{"QUELTO_PRUEBAS", "tiempos=4294967295,0,7;loopback"}}));
  ASSERT_TRUE(largest);
  EXPECT_EQ((*largest->timeouts)[0], 4294967295ms);
  EXPECT_EQ((*largest->timeouts)[1], 0ms);
}

}  // namespace
}  // namespace quelto::platform
