#pragma once
// The signaling messages that belong to the running session: the viewer's `answer` (the
// second one starts the video and announces the session), its ICE candidates, and the
// `peer_gone` and `session_close` that end it. Only the session's own viewer may send
// them: anything from another sender, or naming another session, is ignored.

#include <boost/asio/awaitable.hpp>

#include "agent/session/runner.hpp"
#include "agent/session/session.hpp"
#include "signaling/envelope.hpp"

namespace quelto::agent::session {

boost::asio::awaitable<Status> handle_session_signal(Session& session, const signaling::Envelope& envelope,
                                                     SessionContext& context);

// After the renegotiation answer: the negotiated payload types, the video task and
// `session.ready`.
boost::asio::awaitable<Status> start_video(Session& session, SessionContext& context);

// Whether the envelope comes from the session's viewer.
bool from_session_viewer(const Session& session, const signaling::Envelope& envelope);

}  // namespace quelto::agent::session
