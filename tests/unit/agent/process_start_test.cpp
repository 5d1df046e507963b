// The process's first steps: where libraries may be loaded from is limited before the
// service manager, the runtime or anything they start could load one.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app.hpp"

namespace quelto::agent::process_start_test {
namespace {

// The steps the recording entry saw, in order.
std::vector<std::string>& steps() {
  static std::vector<std::string> seen;
  return seen;
}

constexpr ProcessEntry kRecordingEntry{
    [] { steps().push_back("limit library search"); },
    [](std::string_view service_name, const std::function<int(platform::ProcessRole)>& body) {
      steps().push_back("service manager " + std::string(service_name));
      const int code = body(platform::ProcessRole::service);
      steps().push_back("service manager done");
      return code;
    },
    [](int argc, char** argv, platform::ProcessRole role) {
      steps().push_back(std::string(role == platform::ProcessRole::service ? "service" : "console") + " runtime " +
                        std::string(argv[argc - 1]));
      return 7;
    },
};

TEST(ProcessStart, TheLibrarySearchIsLimitedBeforeAnythingElse) {
  steps().clear();
  std::string program = "quelto-agent";
  std::string option = "--version";
  char* argv[] = {program.data(), option.data(), nullptr};
  EXPECT_EQ(process_main(2, argv, kRecordingEntry), 7);
  EXPECT_EQ(steps(), (std::vector<std::string>{"limit library search", "service manager Quelto", "service runtime --version",
                                               "service manager done"}));
}

// `main` hands `process_main` these, the platform's own steps.
TEST(ProcessStart, TheProgramTakesThePlatformsSteps) {
  EXPECT_EQ(kSystemProcessEntry.limit_library_search, &platform::limit_library_search_to_system_folder);
  EXPECT_EQ(kSystemProcessEntry.run_under_service_manager, &platform::run_under_service_manager);
  EXPECT_EQ(kSystemProcessEntry.start_runtime, &start_runtime);
}

}  // namespace
}  // namespace quelto::agent::process_start_test
