#pragma once
// The few edits and reads of SDP text the transport makes itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quelto::agent::rtc::sdp {

// The text with every `a=max-message-size` line stating `limit`.
std::string with_max_message_size(std::string_view sdp, std::size_t limit);

// The largest message the side that wrote `sdp` takes: its `a=max-message-size`, the SDP
// default of 65536 when the line is absent or unreadable, and no limit (SIZE_MAX) for 0.
std::size_t peer_message_limit(std::string_view sdp);

// The text with the media section that carries `a=msid:<stream_id> <track_id>` sending
// under `ssrc`: its primary SSRC is replaced in that section's `a=ssrc` and
// `a=ssrc-group` lines. Unchanged when there is no such section or SSRC, or when `ssrc`
// is already used anywhere in the text.
std::string with_track_ssrc(std::string_view sdp, std::string_view stream_id, std::string_view track_id,
                            std::uint32_t ssrc);

// The text with its session-level `a=msid-semantic: WMS` line listing every stream id that
// an `a=msid:` line of a media section names (those it listed already first). The library
// lists the first video section's streams only, and viewers that take a track's id only
// from a listed stream would give the other displays' tracks random ids. A text without
// the line gets one before its first media section, when some section names a stream.
std::string with_every_stream_in_msid_semantic(std::string_view sdp);

// The values of every `a=fingerprint:` line, at session level and in every media section,
// in the order written.
std::vector<std::string_view> fingerprint_values(std::string_view sdp);

// The text without the `a=fingerprint:` lines whose value (what follows the colon) `drop`
// names; every other line stays as written, line ends included.
std::string without_fingerprints(std::string_view sdp, const std::function<bool(std::string_view value)>& drop);

// How many distinct lines of the text the library would take as ICE candidates:
// "a=candidate" followed by a colon, a blank or nothing, at session level and in every
// media section. A line written in several sections (viewers write each candidate in every
// section of a bundle) counts once.
std::size_t distinct_candidate_lines(std::string_view sdp);

// The text with the candidate lines whose text is one of its first `keep` distinct ones (in
// the order first written), in every section that writes them, and without the others; with
// 0, without any. Every other line stays as written, line ends included.
std::string with_first_distinct_candidate_lines(std::string_view sdp, std::size_t keep);

// The media sections that carry media (port not 0) but are not in the text's first
// `a=group:BUNDLE` line: every such section when there is no such line. Each is named by
// its `a=mid`, or by "#<index>" (counting from 0) when it has none.
std::vector<std::string> sections_outside_bundle(std::string_view sdp);

}  // namespace quelto::agent::rtc::sdp
