#pragma once
// Video for an authenticated session: one H.264 track per display of the capture source
// and a renegotiation offer (whose DTLS fingerprint must be the one the key exchange was
// bound to), or `session.ready` at once when there is to be no video.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "agent/session/runner.hpp"
#include "agent/session/session.hpp"

namespace quelto::agent::session {

// The tracks and the new offer, or `session.ready` without video. Run once per session,
// right after an accepted credential proof.
boost::asio::awaitable<Status> attach_video_tracks(Session& session, SessionContext& context);

// One display's track on the session's peer connection.
boost::asio::awaitable<Result<SessionVideoTrack>> create_video_track(rtc::PeerLink& peer,
                                                                     const capture::CaptureDisplay& display,
                                                                     RandomSource& random);

// A new offer for the tracks, sent to the viewer; a changed DTLS fingerprint ends the
// session instead.
boost::asio::awaitable<Status> renegotiate(Session& session, SessionContext& context);

// 64 random bits reduced modulo 2^32 - 1.
std::uint32_t draw_ssrc(RandomSource& random);

// The payload type the viewer accepted for H.264 with packetization mode 1: the first
// such codec of the sender's list, its parameters read from the answer's `a=fmtp` lines.
std::optional<std::uint8_t> h264_payload_type(std::span<const rtc::NegotiatedCodec> codecs, std::string_view answer_sdp);

}  // namespace quelto::agent::session
