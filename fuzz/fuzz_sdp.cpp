// The SDP the viewer sends, and the agent's own SDP rewritten for it: the readers of the
// message-size limit, the DTLS fingerprint and the candidates, and every rewrite. Property
// of each rewrite: every line it is not meant to touch comes out byte for byte, line ends
// included, and the text reads as before (same fingerprint); a rewrite that takes lines
// out removes only lines it may change and keeps the others in order. New rewrites go into
// kRewrites with the test of which lines they may change.
// Input: one byte choosing the rewrite, four bytes of its number (big-endian), the SDP.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/rtc/sdp.hpp"
#include "crypto/transcript.hpp"
#include "fuzz.hpp"

using namespace quelto;
namespace sdp = quelto::agent::rtc::sdp;

namespace {

// The text split after every "\n" (line ends kept), as the rewrites see it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string_view content_of(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view end_of(std::string_view line) { return line.substr(content_of(line).size()); }

// Words between single spaces, empty ones included, so spacing counts.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t space = text.find(' ');
    out.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return out;
    text.remove_prefix(space + 1);
  }
}

struct Rewrite {
  const char* name;
  std::function<std::string(std::string_view, std::uint32_t)> apply;
  // Whether a line (without its end) may differ in the output.
  std::function<bool(std::string_view)> may_change;
  // Whether the rewrite may add one line of its own (one that may_change accepts).
  bool may_add_a_line = false;
  // Whether the rewrite takes lines out (only ones that may_change accepts) instead of
  // changing them; the fingerprint may then change, and `apply` checks what it must.
  bool removes_lines = false;
};

// The hash function of a canonical fingerprint, as the answer's check reads it.
std::optional<std::string> hash_of(std::string_view value) {
  const std::string canonical = crypto::canonical_dtls_fingerprint(value);
  const std::size_t blank = canonical.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  return canonical.substr(0, blank);
}

bool is_candidate_line(std::string_view l) {
  return l.starts_with("a=candidate") && (l.size() == 11 || l[11] == ':' || l[11] == ' ');
}

bool is_ssrc_line(std::string_view l) { return l.starts_with("a=ssrc:") || l.starts_with("a=ssrc-group:"); }

const std::vector<Rewrite> kRewrites = {
    {"with_max_message_size",
     [](std::string_view text, std::uint32_t number) {
       const std::size_t limit = number;
       std::string out = sdp::with_max_message_size(text, limit);
       // Every size line now states the limit, and the reader reads it back.
       const std::size_t read = sdp::peer_message_limit(out);
       for (std::string_view line : lines_of(out)) {
         if (!line.starts_with("a=max-message-size:")) continue;
         FUZZ_CHECK(read == (limit == 0 ? SIZE_MAX : limit));
         break;
       }
       return out;
     },
     [](std::string_view l) { return l.starts_with("a=max-message-size:"); }},
    {"with_track_ssrc",
     [](std::string_view text, std::uint32_t ssrc) {
       // Stream and track ids from the text itself when it has an msid line, so the
       // rewrite is reached.
       std::string stream = "s0", track = "t0";
       const std::size_t at = text.find("a=msid:");
       if (at != std::string_view::npos) {
         std::string_view rest = content_of(lines_of(text.substr(at)).front()).substr(7);
         const std::size_t space = rest.find(' ');
         if (space != std::string_view::npos) {
           stream = std::string(rest.substr(0, space));
           track = std::string(rest.substr(space + 1));
         }
       }
       std::string out = sdp::with_track_ssrc(text, stream, track, ssrc);
       // A changed line differs only in words that became the new SSRC, all of which
       // named one and the same SSRC before (the section's primary one).
       const auto before = lines_of(text);
       const auto after = lines_of(out);
       std::optional<std::string_view> primary;
       for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
         if (before[i] == after[i]) continue;
         const auto old_words = split_spaces(content_of(before[i]));
         const auto new_words = split_spaces(content_of(after[i]));
         FUZZ_CHECK(old_words.size() == new_words.size());
         for (std::size_t w = 0; w < old_words.size(); ++w) {
           if (old_words[w] == new_words[w]) continue;
           FUZZ_CHECK(new_words[w].ends_with(std::to_string(ssrc)));
           const std::string_view prefix = new_words[w].substr(0, new_words[w].size() - std::to_string(ssrc).size());
           FUZZ_CHECK(old_words[w].starts_with(prefix));
           const std::string_view named = old_words[w].substr(prefix.size());
           FUZZ_CHECK(!primary || *primary == named);
           primary = named;
         }
       }
       return out;
     },
     is_ssrc_line},
    {"with_every_stream_in_msid_semantic",
     [](std::string_view text, std::uint32_t) {
       std::string out = sdp::with_every_stream_in_msid_semantic(text);
       // Once every stream is listed there is nothing left to add.
       FUZZ_CHECK(sdp::with_every_stream_in_msid_semantic(out) == out);
       return out;
     },
     [](std::string_view l) { return l.starts_with("a=msid-semantic:"); }, true},
    {"without_fingerprints",
     [](std::string_view text, std::uint32_t) {
       // As the answer's check uses it: the lines of hash functions other than the first
       // line's go.
       const auto values = sdp::fingerprint_values(text);
       const auto kept_hash = values.empty() ? std::nullopt : hash_of(values.front());
       const auto other = [&kept_hash](std::string_view value) {
         const auto hash = hash_of(value);
         return kept_hash && hash && *hash != *kept_hash;
       };
       std::string out = sdp::without_fingerprints(text, other);
       std::size_t expected = 0;
       for (std::string_view value : values) expected += other(value) ? 0 : 1;
       const auto left = sdp::fingerprint_values(out);
       FUZZ_CHECK(left.size() == expected);
       for (std::string_view value : left) FUZZ_CHECK(!other(value));
       if (!values.empty()) FUZZ_CHECK(!left.empty() && left.front() == values.front());
       return out;
     },
     [](std::string_view l) { return l.starts_with("a=fingerprint:"); }, false, true},
    {"with_first_distinct_candidate_lines",
     [](std::string_view text, std::uint32_t number) {
       const std::size_t keep = number & 0xFF;
       std::string out = sdp::with_first_distinct_candidate_lines(text, keep);
       const std::size_t before = sdp::distinct_candidate_lines(text);
       FUZZ_CHECK(sdp::distinct_candidate_lines(out) == std::min(before, keep));
       FUZZ_CHECK(sdp::with_first_distinct_candidate_lines(out, keep) == out);
       if (before <= keep) FUZZ_CHECK(out == text);
       // A candidate kept is kept wherever it stands: as many times as the text wrote it.
       std::map<std::string_view, std::size_t> written, kept;
       for (std::string_view line : lines_of(text)) {
         if (is_candidate_line(content_of(line))) ++written[content_of(line)];
       }
       for (std::string_view line : lines_of(out)) {
         if (is_candidate_line(content_of(line))) ++kept[content_of(line)];
       }
       for (const auto& [line, times] : kept) FUZZ_CHECK(written[line] == times);
       // The fingerprint is read as before: no fingerprint line goes.
       FUZZ_CHECK(sdp::fingerprint_values(out) == sdp::fingerprint_values(text));
       return out;
     },
     is_candidate_line, false, true},
};

// The lines a rewrite must keep, in order.
std::vector<std::string_view> kept_lines(const std::vector<std::string_view>& lines, const Rewrite& rewrite) {
  std::vector<std::string_view> out;
  for (std::string_view line : lines) {
    if (!rewrite.may_change(content_of(line))) out.push_back(line);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const Rewrite& rewrite = kRewrites[which % kRewrites.size()];
  const std::uint32_t number = in.u32();
  const std::string_view text = in.rest_text();

  (void)sdp::peer_message_limit(text);
  const auto fingerprint = crypto::dtls_fingerprint_from_sdp(text);

  const std::string out = rewrite.apply(text, number);
  const auto fingerprint_after = crypto::dtls_fingerprint_from_sdp(out);
  if (!rewrite.removes_lines) {
    FUZZ_CHECK(fingerprint.has_value() == fingerprint_after.has_value());
    if (fingerprint) FUZZ_CHECK(*fingerprint == *fingerprint_after);
  }
  // The answer's checks read the viewer's text too.
  (void)sdp::fingerprint_values(text);
  (void)sdp::sections_outside_bundle(text);
  (void)sdp::distinct_candidate_lines(text);

  const auto before = lines_of(text);
  const auto after = lines_of(out);
  if (rewrite.removes_lines) {
    // Every line of the output is one of the input's, end included, in order; the lines
    // left out are ones the rewrite may change.
    FUZZ_CHECK(kept_lines(before, rewrite) == kept_lines(after, rewrite));
    std::size_t at = 0;
    for (std::string_view line : after) {
      while (at < before.size() && before[at] != line) {
        FUZZ_CHECK(rewrite.may_change(content_of(before[at])));
        ++at;
      }
      FUZZ_CHECK(at < before.size());
      ++at;
    }
    for (; at < before.size(); ++at) FUZZ_CHECK(rewrite.may_change(content_of(before[at])));
    return 0;
  }
  if (rewrite.may_add_a_line && after.size() == before.size() + 1) {
    FUZZ_CHECK(kept_lines(before, rewrite) == kept_lines(after, rewrite));
    return 0;
  }
  FUZZ_CHECK(before.size() == after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    FUZZ_CHECK(end_of(before[i]) == end_of(after[i]));
    FUZZ_CHECK(rewrite.may_change(content_of(before[i])));
    FUZZ_CHECK(rewrite.may_change(content_of(after[i])));
  }
  return 0;
}
