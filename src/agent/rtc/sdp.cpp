#include "agent/rtc/sdp.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

namespace quelto::agent::rtc::sdp {

namespace {

constexpr std::string_view kMaxMessageSize = "a=max-message-size:";
constexpr std::string_view kSsrc = "a=ssrc:";
constexpr std::string_view kSsrcGroup = "a=ssrc-group:";
constexpr std::string_view kMsid = "a=msid:";
constexpr std::string_view kMsidSemantic = "a=msid-semantic:";
constexpr std::string_view kFingerprint = "a=fingerprint:";
constexpr std::string_view kBundleGroup = "a=group:BUNDLE";
constexpr std::string_view kMid = "a=mid:";
constexpr std::string_view kCandidate = "a=candidate";

// One line of the text: its content without the line end, and the line end as written.
struct Line {
  std::string_view text;
  std::string_view end;
};

std::vector<Line> split_lines(std::string_view sdp) {
  std::vector<Line> lines;
  while (!sdp.empty()) {
    std::size_t newline = sdp.find('\n');
    std::string_view whole = sdp.substr(0, newline == std::string_view::npos ? sdp.size() : newline + 1);
    sdp.remove_prefix(whole.size());
    std::size_t content = whole.size();
    if (content > 0 && whole[content - 1] == '\n') --content;
    if (content > 0 && whole[content - 1] == '\r') --content;
    lines.push_back({whole.substr(0, content), whole.substr(content)});
  }
  return lines;
}

std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Space-separated words after a prefix.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    if (!word.empty()) out.push_back(word);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// The SSRCs a line names: "a=ssrc:<n> ..." names n, "a=ssrc-group:<semantics> <n>..."
// names every n.
std::vector<std::uint32_t> ssrcs_of(std::string_view line) {
  std::vector<std::uint32_t> out;
  if (line.starts_with(kSsrc)) {
    if (auto n = leading_number(line.substr(kSsrc.size())); n && *n <= 0xFFFFFFFFu) out.push_back(static_cast<std::uint32_t>(*n));
  } else if (line.starts_with(kSsrcGroup)) {
    auto group = words(line.substr(kSsrcGroup.size()));
    for (std::size_t i = 1; i < group.size(); ++i) {
      if (auto n = leading_number(group[i]); n && *n <= 0xFFFFFFFFu) out.push_back(static_cast<std::uint32_t>(*n));
    }
  }
  return out;
}

struct Section {
  std::size_t begin;  // index of the m= line (or 0 for the session part)
  std::size_t end;    // one past the last line
};

std::vector<Section> sections(const std::vector<Line>& lines) {
  std::vector<Section> out;
  if (lines.empty()) return out;  // no text, no section to index into
  std::size_t begin = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.starts_with("m=") && i != begin) {
      out.push_back({begin, i});
      begin = i;
    }
  }
  out.push_back({begin, lines.size()});
  return out;
}

// The SSRC a media section sends under: the first of its FID group, else its first a=ssrc.
std::optional<std::uint32_t> primary_ssrc(const std::vector<Line>& lines, Section section) {
  for (std::size_t i = section.begin; i < section.end; ++i) {
    if (lines[i].text.starts_with(std::string(kSsrcGroup) + "FID ")) {
      auto named = ssrcs_of(lines[i].text);
      if (!named.empty()) return named.front();
    }
  }
  for (std::size_t i = section.begin; i < section.end; ++i) {
    if (lines[i].text.starts_with(kSsrc)) {
      auto named = ssrcs_of(lines[i].text);
      if (!named.empty()) return named.front();
    }
  }
  return std::nullopt;
}

std::string replace_ssrc(std::string_view line, std::uint32_t from, std::uint32_t to) {
  const std::string from_text = std::to_string(from);
  const std::string to_text = std::to_string(to);
  if (line.starts_with(kSsrc)) {
    // Only the leading number of "a=ssrc:<n> <attribute>" is an SSRC.
    std::string_view rest = line.substr(kSsrc.size());
    const bool names_from = rest.starts_with(from_text) && (rest.size() == from_text.size() || rest[from_text.size()] == ' ');
    if (!names_from) return std::string(line);
    return std::string(kSsrc) + to_text + std::string(rest.substr(from_text.size()));
  }
  // "a=ssrc-group:<semantics> <n> <n>...": every word after the semantics is one. Only
  // those words change; the spacing stays as written.
  std::string out(kSsrcGroup);
  std::string_view rest = line.substr(kSsrcGroup.size());
  bool past_semantics = false;
  while (true) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    out += (past_semantics && word == from_text) ? std::string_view(to_text) : word;
    past_semantics = past_semantics || !word.empty();
    if (space == std::string_view::npos) break;
    out += ' ';
    rest.remove_prefix(space + 1);
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An SDP token (token-char of RFC 4566): what a stream id is made of. Anything else, a
// carriage return before the line end above all, would not read back as the same id.
bool is_token(std::string_view word) {
  return std::ranges::all_of(word, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x21 || (c >= 0x23 && c <= 0x27) || c == 0x2A || c == 0x2B || c == 0x2D || c == 0x2E ||
           (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5A) || (c >= 0x5E && c <= 0x7E);
  });
}

// The port of an "m=<media> <port> ..." line; nullopt when unreadable.
std::optional<std::uint64_t> media_port(std::string_view m_line) {
  auto parts = words(m_line);
  if (parts.size() < 2) return std::nullopt;
  // "<port>/<count>" is a port too.
  return leading_number(parts[1]);
}

// The library reads an attribute line by its name alone: "a=candidate" followed by a colon,
// a blank or the end of the line.
bool is_candidate_line(std::string_view line) {
  if (!line.starts_with(kCandidate)) return false;
  const std::string_view rest = line.substr(kCandidate.size());
  return rest.empty() || rest.front() == ':' || rest.front() == ' ';
}

// The text without the lines that `drop` names, the others as written.
std::string without_lines(std::string_view sdp, const std::function<bool(std::string_view)>& drop) {
  std::string out;
  out.reserve(sdp.size());
  for (const Line& line : split_lines(sdp)) {
    if (drop(line.text)) continue;
    out += line.text;
    out += line.end;
  }
  return out;
}

}  // namespace

std::string with_every_stream_in_msid_semantic(std::string_view sdp) {
  const std::vector<Line> lines = split_lines(sdp);
  const std::vector<Section> parts = sections(lines);
  // The session part is the first "section" only when the text does not start with m=.
  const bool has_session_part = !lines.empty() && !lines.front().text.starts_with("m=");
  const std::size_t first_media = has_session_part ? parts.front().end : 0;

  std::vector<std::string_view> named;
  for (std::size_t i = first_media; i < lines.size(); ++i) {
    if (!lines[i].text.starts_with(kMsid)) continue;
    auto msid = words(trimmed(lines[i].text.substr(kMsid.size())));  // read as the listed ids are
    if (msid.empty() || msid.front() == "-" || !is_token(msid.front())) continue;
    if (std::ranges::find(named, msid.front()) == named.end()) named.push_back(msid.front());
  }

  std::optional<std::size_t> semantic_line;
  std::vector<std::string_view> listed;
  for (std::size_t i = 0; i < first_media; ++i) {
    if (!lines[i].text.starts_with(kMsidSemantic)) continue;
    auto value = words(trimmed(lines[i].text.substr(kMsidSemantic.size())));
    if (value.empty() || value.front() != "WMS") continue;
    semantic_line = i;
    listed.assign(value.begin() + 1, value.end());
    break;
  }
  bool missing = false;
  for (std::string_view stream : named) {
    if (std::ranges::find(listed, stream) == listed.end() && std::ranges::find(listed, "*") == listed.end()) {
      listed.push_back(stream);
      missing = true;
    }
  }
  if (!missing) return std::string(sdp);

  std::string semantic = "a=msid-semantic: WMS";
  for (std::string_view stream : listed) {
    semantic += ' ';
    semantic += stream;
  }
  const std::string_view line_end = lines.front().end.empty() ? std::string_view("\r\n") : lines.front().end;
  std::string out;
  out.reserve(sdp.size() + semantic.size() + 2);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!semantic_line && i == first_media) {
      out += semantic;
      out += line_end;
    }
    out += (semantic_line && i == *semantic_line) ? std::string_view(semantic) : lines[i].text;
    out += lines[i].end;
  }
  return out;
}

std::vector<std::string_view> fingerprint_values(std::string_view sdp) {
  std::vector<std::string_view> out;
  for (const Line& line : split_lines(sdp)) {
    if (line.text.starts_with(kFingerprint)) out.push_back(line.text.substr(kFingerprint.size()));
  }
  return out;
}

std::string without_fingerprints(std::string_view sdp, const std::function<bool(std::string_view value)>& drop) {
  return without_lines(sdp, [&drop](std::string_view line) {
    return line.starts_with(kFingerprint) && drop(line.substr(kFingerprint.size()));
  });
}

std::size_t distinct_candidate_lines(std::string_view sdp) {
  std::unordered_set<std::string_view> distinct;
  for (const Line& line : split_lines(sdp)) {
    if (is_candidate_line(line.text)) distinct.insert(line.text);
  }
  return distinct.size();
}

std::string with_first_distinct_candidate_lines(std::string_view sdp, std::size_t keep) {
  std::unordered_set<std::string_view> kept;
  return without_lines(sdp, [&kept, keep](std::string_view line) {
    if (!is_candidate_line(line) || kept.contains(line)) return false;
    if (kept.size() == keep) return true;
    kept.insert(line);
    return false;
  });
}

std::vector<std::string> sections_outside_bundle(std::string_view sdp) {
  const std::vector<Line> lines = split_lines(sdp);
  std::vector<std::string_view> bundle;
  bool found_bundle = false;
  for (const Line& line : lines) {
    if (line.text.starts_with("m=")) break;
    if (found_bundle || !line.text.starts_with(kBundleGroup)) continue;
    const std::string_view rest = line.text.substr(kBundleGroup.size());
    if (!rest.empty() && rest.front() != ' ') continue;  // "a=group:BUNDLEX" is another group
    bundle = words(rest);
    found_bundle = true;
  }
  std::vector<std::string> outside;
  std::size_t index = 0;
  for (Section section : sections(lines)) {
    if (!lines[section.begin].text.starts_with("m=")) continue;
    const std::size_t this_index = index++;
    const auto port = media_port(lines[section.begin].text);
    if (port && *port == 0) continue;  // rejected: carries nothing
    std::optional<std::string_view> mid;
    for (std::size_t i = section.begin; i < section.end && !mid; ++i) {
      if (lines[i].text.starts_with(kMid)) mid = trimmed(lines[i].text.substr(kMid.size()));
    }
    if (mid && std::ranges::find(bundle, *mid) != bundle.end()) continue;
    outside.push_back(mid ? std::string(*mid) : "#" + std::to_string(this_index));
  }
  return outside;
}

std::string with_max_message_size(std::string_view sdp, std::size_t limit) {
  std::string out;
  out.reserve(sdp.size() + 16);
  for (const Line& line : split_lines(sdp)) {
    if (line.text.starts_with(kMaxMessageSize)) {
      out += kMaxMessageSize;
      out += std::to_string(limit);
    } else {
      out += line.text;
    }
    out += line.end;
  }
  return out;
}

std::size_t peer_message_limit(std::string_view sdp) {
  constexpr std::size_t kSdpDefault = 65536;
  for (const Line& line : split_lines(sdp)) {
    if (!line.text.starts_with(kMaxMessageSize)) continue;
    auto value = leading_number(line.text.substr(kMaxMessageSize.size()));
    if (!value) return kSdpDefault;
    if (*value == 0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(*value);
  }
  return kSdpDefault;
}

std::string with_track_ssrc(std::string_view sdp, std::string_view stream_id, std::string_view track_id,
                            std::uint32_t ssrc) {
  const std::vector<Line> lines = split_lines(sdp);
  const std::string msid = "a=msid:" + std::string(stream_id) + " " + std::string(track_id);
  for (const Line& line : lines) {
    for (std::uint32_t used : ssrcs_of(line.text)) {
      if (used == ssrc) return std::string(sdp);
    }
  }
  for (Section section : sections(lines)) {
    bool carries_track = false;
    for (std::size_t i = section.begin; i < section.end && !carries_track; ++i) carries_track = lines[i].text == msid;
    if (!carries_track) continue;
    auto primary = primary_ssrc(lines, section);
    if (!primary) return std::string(sdp);
    std::string out;
    out.reserve(sdp.size() + 16);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool rewrite = i >= section.begin && i < section.end &&
                           (lines[i].text.starts_with(kSsrc) || lines[i].text.starts_with(kSsrcGroup));
      out += rewrite ? replace_ssrc(lines[i].text, *primary, ssrc) : std::string(lines[i].text);
      out += lines[i].end;
    }
    return out;
  }
  return std::string(sdp);
}

}  // namespace quelto::agent::rtc::sdp
