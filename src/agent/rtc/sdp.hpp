#pragma once
// The few edits and reads of SDP text the transport makes itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace quelto::agent::rtc::sdp
