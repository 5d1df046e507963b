#pragma once
// Wake-on-LAN on the signaling server's request: the agent sends a magic packet by UDP to
// its local network and answers `wol_result` saying whether the packet left.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/service_loop.hpp"
#include "agent/session/repeated_warnings.hpp"
#include "common/error.hpp"
#include "platform/udp.hpp"
#include "signaling/client.hpp"
#include "signaling/envelope.hpp"

namespace quelto::agent {

inline constexpr std::string_view kWolTarget = "quelto_agent::wol";
inline constexpr std::uint16_t kWolPort = 9;
inline constexpr std::size_t kMagicPacketSize = 102;
inline constexpr platform::Ipv4Address kLimitedBroadcast{255, 255, 255, 255};

using MacAddress = std::array<std::uint8_t, 6>;
using MagicPacket = std::array<std::uint8_t, kMagicPacketSize>;

// Twelve hexadecimal digits once every " ", "-", "." and ":" is removed; otherwise
// "«{text}» no es una dirección MAC".
Result<MacAddress> parse_mac(std::string_view text);

// Six 0xFF bytes, then the address sixteen times.
MagicPacket magic_packet(const MacAddress& mac);

// Dotted-decimal IPv4 (four decimal octets, no leading zeros); otherwise
// "dirección de difusión inválida: {text}".
Result<platform::Ipv4Address> parse_broadcast(std::string_view text);

// Sends the packet for `mac` to `broadcast` (255.255.255.255 without one), port 9, and
// logs "paquete mágico enviado" with `mac` and `destino`.
Status send_magic_packet(std::string_view mac, const std::optional<std::string>& broadcast,
                         platform::DatagramSender& sender);

// The work of a `wol_request` envelope: sends the packet and answers `wol_result` to the
// requester. Any registered party can ask as often as it likes, so a failed wake is warned
// through `warnings`. The error (an unreadable request, or an answer that cannot be queued)
// is the caller's to log; no answer is sent for an unreadable request.
boost::asio::awaitable<Status> handle_wol_request(const signaling::Envelope& request,
                                                  const signaling::SignalingClient& signaling,
                                                  platform::DatagramSender& sender,
                                                  session::RepeatedWarnings& warnings);

// The service loop's route for "wol_request" messages.
ServiceWork::Route wol_route(platform::DatagramSender& sender = platform::system_datagram_sender());

}  // namespace quelto::agent
