#pragma once
// Text helpers of the bulk services: bytes from outside (file names from the file system,
// keystrokes) made into valid UTF-8, and names compared without regard to case.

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

// The text with every character replaced by its Unicode simple lower-case mapping (one
// character for one: "ÄBC" gives "äbc", "İ" gives "i", "ẞ" gives "ß"); bytes that are not
// well-formed UTF-8 stay as they are.
std::string simple_lower(std::string_view text);

}  // namespace quelto::agent::session
