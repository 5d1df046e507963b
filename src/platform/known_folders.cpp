#include "platform/known_folders.hpp"

#include <cstdlib>
#include <string>

#include "common/text.hpp"

namespace quelto::platform {

namespace {

namespace fs = std::filesystem;

// Per the XDG base-directory rules, an empty or relative value is ignored.
std::optional<fs::path> absolute_variable(const Environment& environment, std::string_view name) {
  auto value = environment(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> xdg_or_home(const Environment& environment, std::string_view variable,
                                    std::string_view below_home) {
  if (auto path = absolute_variable(environment, variable)) return path;
  auto home = absolute_variable(environment, "HOME");
  if (!home) return std::nullopt;
  return *home / fs::path(below_home);
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !text::is_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

std::optional<fs::path> known_folder(KnownFolder folder, const Environment& environment) {
  switch (folder) {
    case KnownFolder::local_app_data: return xdg_or_home(environment, "XDG_DATA_HOME", ".local/share");
    case KnownFolder::roaming_app_data: return xdg_or_home(environment, "XDG_CONFIG_HOME", ".config");
    case KnownFolder::profile: return absolute_variable(environment, "HOME");
    case KnownFolder::downloads: return xdg_or_home(environment, "XDG_DOWNLOAD_DIR", "Downloads");
  }
  return std::nullopt;
}

}  // namespace quelto::platform
