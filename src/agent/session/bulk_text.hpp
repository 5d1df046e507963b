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

// Valid UTF-8 (the result of lossy_utf8) with every control character (U+0000..U+001F,
// U+007F..U+009F) and the line and paragraph separators written as "\x1b" or "\u{2028}",
// so a record never breaks into extra lines or drives the terminal that shows it.
std::string escape_controls(std::string_view text);

}  // namespace quelto::agent::session
