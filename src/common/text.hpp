#pragma once
// Checks, trimming and shaping of UTF-8 text: text read from files of the data directory,
// and outside text on its way to a log line, an audit file or the local user's screen.

#include <string>
#include <string_view>
#include <utility>

namespace quelto::text {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// The code point at `text[i]` and its length in bytes; a byte that starts no well-formed
// sequence is returned alone (as U+FFFD, length 1).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i);

// Drops Unicode white space (the White_Space property: ASCII blanks and controls
// \t..\r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) at both ends.
std::string_view trim_unicode_space(std::string_view text);

// Outside text made safe for one line of a log, audit or transcript file: control
// characters (C0, DEL, C1, the Unicode line and paragraph separators), the bidirectional
// controls and the backslash come out as escapes, so such text can neither break a line
// nor forge one, nor turn the rest of it around.
std::string escape_for_line(std::string_view text);

// At most `max_chars` characters (code points; a stray byte counts as one) of `text`,
// followed by "…" when anything was cut.
std::string cut_to(std::string_view text, std::size_t max_chars);

// The bidirectional formatting controls (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069): text with them reads in another order than it is stored, so a name
// shown with them can pass for another ("\u202Etxt.exe" shows as "exe.txt").
bool is_bidi_control(char32_t c);
std::string remove_bidi_controls(std::string_view text);

// How much of a name chosen by a viewer is shown to the local user.
inline constexpr std::size_t kShownNameChars = 64;

// A viewer's name as the local user sees it on screen: as given, but without bidirectional
// controls, each control character replaced by U+FFFD, and cut to kShownNameChars.
std::string name_for_screen(std::string_view name);

// The same name for one line of a file (audit): without bidirectional controls, cut to
// kShownNameChars, then escaped as escape_for_line does.
std::string name_for_line(std::string_view name);

}  // namespace quelto::text
