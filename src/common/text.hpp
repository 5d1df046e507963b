#pragma once
// Checks and trimming for UTF-8 text read from files of the data directory.

#include <string>
#include <string_view>

namespace quelto::text {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// Drops Unicode white space (the White_Space property: ASCII blanks and controls
// \t..\r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) at both ends.
std::string_view trim_unicode_space(std::string_view text);

// Outside text made safe for one line of a log, audit or transcript file: control
// characters (C0, DEL, C1, the Unicode line and paragraph separators) and the backslash
// come out as escapes, so such text can neither break a line nor forge one.
std::string escape_for_line(std::string_view text);

}  // namespace quelto::text
