#include "platform/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace quelto::platform {

namespace {

std::unexpected<DatagramFailure> failure(DatagramFailure::Step step) {
  return std::unexpected(DatagramFailure{step, Error::from_errno(errno)});
}

sockaddr_in ipv4(const Ipv4Address& address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  std::memcpy(&out.sin_addr, address.data(), address.size());
  return out;
}

class SystemDatagramSender final : public DatagramSender {
 public:
  std::expected<std::size_t, DatagramFailure> send_broadcast(const Ipv4Address& address, std::uint16_t port,
                                                             std::span<const std::uint8_t> bytes) override {
    using Step = DatagramFailure::Step;
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return failure(Step::open_socket);
    const sockaddr_in any = ipv4({0, 0, 0, 0}, 0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return failure(Step::open_socket);
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return failure(Step::enable_broadcast);
    const sockaddr_in destination = ipv4(address, port);
    const ssize_t sent = ::sendto(socket.get(), bytes.data(), bytes.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    if (sent < 0) return failure(Step::send);
    return static_cast<std::size_t>(sent);
  }
};

}  // namespace

DatagramSender& system_datagram_sender() {
  static SystemDatagramSender sender;
  return sender;
}

}  // namespace quelto::platform
