#pragma once
// Where the transport meets the session: the agent's ICE candidates go to the viewer, the
// opening of the three data channels sets up the key exchange, every data-channel message
// is routed (control frames to the control-frame staging, input frames to the injector,
// bulk frames to the bulk services), and a failing transport ends the session.

#include <boost/asio/awaitable.hpp>

#include "agent/session/runner.hpp"
#include "agent/session/session.hpp"

namespace quelto::agent::session {

// One event of the session's queue. An error is for the loop to log ("error en el
// transporte"); it does not end the session.
boost::asio::awaitable<Status> handle_rtc_event(Session& session, RtcEvent event, SessionContext& context);

// The key exchange's binding to this session and transport, installed as the stage that
// awaits the viewer's `hs_init`. Error context: "armando el binding de la sesión".
boost::asio::awaitable<Status> build_session_binding(Session& session);

// One input-channel frame of an authenticated session: opened, read and injected; nothing
// here is an error of the session.
void apply_input_frame(Session& session, std::span<const std::uint8_t> frame);

}  // namespace quelto::agent::session
