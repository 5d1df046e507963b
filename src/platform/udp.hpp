#pragma once
// One UDP datagram sent from a fresh socket with broadcasting enabled (Wake-on-LAN).
// The destination is the caller's; tests put a sender of their own in place of the
// system's, so no test ever sends to a real network.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "common/error.hpp"

namespace quelto::platform {

using Ipv4Address = std::array<std::uint8_t, 4>;

struct DatagramFailure {
  enum class Step : std::uint8_t {
    open_socket,       // creating it or binding it to 0.0.0.0
    enable_broadcast,  // SO_BROADCAST
    send,              // sendto
  };
  Step step;
  Error cause;  // the system's error
};

class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // Opens a UDP socket bound to 0.0.0.0 on a port the system chooses, enables
  // broadcasting, sends `bytes` as one datagram and closes the socket. Returns the count
  // of bytes that left. Returns once the datagram is handed to the system.
  virtual std::expected<std::size_t, DatagramFailure> send_broadcast(const Ipv4Address& address, std::uint16_t port,
                                                                     std::span<const std::uint8_t> bytes) = 0;
};

DatagramSender& system_datagram_sender();

}  // namespace quelto::platform
