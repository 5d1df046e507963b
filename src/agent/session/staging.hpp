#pragma once
// Every message of the control channel, by how far the session has come: bare key-exchange
// messages while the exchange is pending, then the credential proof in sealed frames while
// the challenge is pending, then the control-message handler. Moves the session from
// `ChannelsOpen` through `Secured` to `Authenticated`, installs the channel ciphers and the
// input injector, and starts the video staging. Before authentication a control message
// longer than any that stage carries (crypto::kMaxUnauthenticatedMessage) ends the
// session unread.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "agent/session/runner.hpp"
#include "agent/session/session.hpp"

namespace quelto::agent::session {

// An error is for the loop to log ("error en el transporte").
boost::asio::awaitable<Status> handle_control_frame(Session& session, std::vector<std::uint8_t> bytes,
                                                    SessionContext& context);

}  // namespace quelto::agent::session
