#pragma once
// The orderly end of a session, whoever decides it: the reason goes into the session
// state, the peer connection is closed, the audit log gets its "sesión terminada" line
// when the viewer had been authenticated, the viewer's held input is released, and the
// service loop is told to remove the session. The record itself is dropped by the loop.

#include <boost/asio/awaitable.hpp>

#include "agent/session/runner.hpp"
#include "agent/session/session.hpp"
#include "agent/session/state.hpp"

namespace quelto::agent::session {

// Never fails; a second call is harmless (the first reason stays, no second audit line).
boost::asio::awaitable<void> end_session(Session& session, SessionInput input, SessionContext& context);

}  // namespace quelto::agent::session
