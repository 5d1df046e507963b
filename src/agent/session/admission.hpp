#pragma once
// Connection-request admission: a viewer's `connect_request` is refused with the
// protocol's code (LOCKED_OUT, PEER_BUSY, BAD_REQUEST, FORBIDDEN, INTERNAL) or accepted
// with a `connect_response` carrying the agent's public key and the negotiated
// capabilities, followed by the first offer; the new session then goes into the loop.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/service_loop.hpp"
#include "agent/session/runner.hpp"
#include "common/error.hpp"
#include "signaling/envelope.hpp"

namespace quelto::agent::session {

// The payload of `connect_request`.
struct ConnectRequest {
  std::string session_id;
  std::string viewer_public_key;
  std::string viewer_name;
  std::string mode;
  std::optional<std::string> one_time_code;
  std::vector<std::string> capabilities;
};

Result<ConnectRequest> parse_connect_request(const json::Value& payload);

// The entries of `supported`, in its order, that `requested` names (exact bytes).
std::vector<std::string> retain_supported(std::span<const std::string> supported,
                                          std::span<const std::string> requested);

// The refusal: `accepted` false, `reason` = the code, `retry_after_ms` 300000 for a
// lockout; addressed to the viewer as an answer to the request.
Result<signaling::Envelope> build_connect_rejection(const ConnectRequest& request, std::string_view request_id,
                                                    std::string_view viewer_id, std::string_view code,
                                                    bool locked_out);

// Admits or refuses one request. An error is for the loop to log; it sends no reply of
// its own.
boost::asio::awaitable<Status> handle_connect_request(ServiceState& state, const SessionRuntime& runtime,
                                                      const signaling::Envelope& envelope);

}  // namespace quelto::agent::session
