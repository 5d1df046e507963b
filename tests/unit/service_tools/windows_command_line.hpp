#pragma once
// The standard Windows reading of a command line, written from its documented rules, to
// check our quoting against: the program name runs to the first blank or lies between
// quotes; after it, arguments are split at blanks outside quotes; 2n backslashes before
// a quote give n backslashes and the quote opens or closes quoting, 2n+1 give n and a
// literal quote; "" inside quotes is a literal quote; other backslashes are literal.

#include <string>
#include <string_view>
#include <vector>

namespace quelto::testing {

inline bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

inline std::vector<std::string> parse_windows_command_line(std::string_view line) {
  std::vector<std::string> args(1);
  std::size_t i = 0;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) args[0] += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && !is_blank(line[i]); ++i) args[0] += line[i];
  }
  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !is_blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        for (; i < line.size() && line[i] == '\\'; ++i) ++n;
        const bool before_quote = i < line.size() && line[i] == '"';
        arg.append(before_quote ? n / 2 : n, '\\');
        if (before_quote && n % 2 == 1) {
          arg += '"';
          ++i;
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace quelto::testing
