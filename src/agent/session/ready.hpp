#pragma once
// `session.ready`: the control message that tells the viewer the session is live, with
// the host's displays and the track that carries each, the active display, the quality
// settings, the host's name, the platform and the capabilities in force.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "agent/capture/source.hpp"
#include "agent/session/session.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace quelto::agent::session {

// The payload (keys in ascending byte order when written).
json::Value session_ready_payload(const std::vector<capture::MonitorInfo>& monitors, const std::string& active_monitor,
                                  const Session& session);

// Sends it sealed on the control channel; logs "session.ready enviado" on success.
boost::asio::awaitable<Status> send_session_ready(std::vector<capture::MonitorInfo> monitors, std::string active_monitor,
                                                  Session& session);

}  // namespace quelto::agent::session
