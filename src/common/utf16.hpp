#pragma once
// UTF-8 ⇄ UTF-16, as Windows' text interfaces need it. Ill-formed input never fails:
// each ill-formed sequence or lone surrogate becomes U+FFFD, as Windows' own converters
// do without their strict flag.

#include <string>
#include <string_view>

namespace quelto::utf16 {

std::u16string from_utf8(std::string_view text);
std::string to_utf8(std::u16string_view units);

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace quelto::utf16
