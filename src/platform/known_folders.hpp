#pragma once
// The user's known folders (application data, profile, downloads) and the environment
// they are read from. On Windows these come from the shell's known-folder lookup; on this
// machine they are answered from HOME and the XDG variables, and tests hand in their own
// environment instead of the process's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelto::platform {

// One environment variable as the agent reads it: nullopt when it is unset or its value
// is not valid UTF-8 (such a variable counts as unset).
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

Environment process_environment();

enum class KnownFolder : std::uint8_t {
  local_app_data,    // XDG_DATA_HOME, else $HOME/.local/share
  roaming_app_data,  // XDG_CONFIG_HOME, else $HOME/.config
  profile,           // $HOME
  downloads,         // XDG_DOWNLOAD_DIR, else $HOME/Downloads
};

// The folder's path, or nullopt when the lookup fails (no usable HOME, or a relative
// path where an absolute one is required). Nothing is created.
std::optional<std::filesystem::path> known_folder(KnownFolder folder, const Environment& environment);

}  // namespace quelto::platform
