#pragma once
// Text helpers of the bulk services: bytes from outside (file names from the file system,
// keystrokes) made into valid UTF-8, and outside text made safe for a one-line record.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quelto::agent::session {

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
inline std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quelto::agent::session
