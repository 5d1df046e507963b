#pragma once
// A whole file as text, empty when it cannot be read: what tests compare files with.

#include <filesystem>
#include <string>

#include "platform/files.hpp"

namespace quelto::testing {

inline std::string read_text(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  return text ? *text : std::string();
}

}  // namespace quelto::testing
