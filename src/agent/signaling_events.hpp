#pragma once
// The service loop's work on signaling events: registration refreshes the device ID and
// the ICE servers, messages are routed by type, and the end of the connection ends the
// loop.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "agent/service_loop.hpp"
#include "signaling/client.hpp"

namespace quelto::agent {

// One event, or nullopt for the end of the events queue. False: the loop ends.
boost::asio::awaitable<bool> handle_signaling_event(ServiceState& state, const ServiceWork& work,
                                                    std::optional<signaling::SignalingEvent> event);

// Routes one message by its type: "error" to the log, "wol_request" and
// "connect_request" to their work, any other type to the running session (dropped
// without one).
boost::asio::awaitable<Status> handle_signal_message(ServiceState& state, const ServiceWork& work,
                                                     signaling::Envelope& envelope);

}  // namespace quelto::agent
