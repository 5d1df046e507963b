#pragma once
// The agent's configuration, read from the command line alone, and the default data
// directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "platform/known_folders.hpp"

namespace quelto::agent {

// The built-in signaling endpoint: the default of `--signal` and the endpoint the
// installation writes into the service (one build setting, always "wss" with path "/ws").
inline constexpr std::string_view kBuiltinSignal = QUELTO_SIGNAL_URL;

struct AgentConfig {
  std::string signal;
  std::string name;
  std::filesystem::path data_dir;
  std::optional<std::string> set_unattended;
  bool one_time_code = false;
  bool view_only = false;
  std::uint64_t rotation_hours = 24;
  std::string update_url;
};

// The roaming application-data folder followed by "tarvo/quelto/data", or ".quelto" when
// either application-data folder cannot be found.
std::filesystem::path default_data_dir(const platform::Environment& environment);

// The defaults, before any argument is read.
AgentConfig default_config(const platform::Environment& environment);

// `--help`, `-h` and `--version` end the run with this text on standard output and exit
// code 0.
struct PrintAndExit {
  std::string text;
};

using ParsedOptions = std::variant<AgentConfig, PrintAndExit>;

// Reads the arguments after the program name. The first bad argument is the error.
Result<ParsedOptions> parse_options(std::span<const std::string> args, const platform::Environment& environment);

std::string usage_text();
std::string version_line();

// The session-password rotation period: hours × 3600 seconds, saturating at the largest
// period instead of wrapping (0 stays 0: never rotate).
std::chrono::seconds rotation_period(std::uint64_t hours);

}  // namespace quelto::agent
