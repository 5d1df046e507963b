#pragma once
// The agent's connection to the signaling server: registration under the device
// identity, then one task that owns the WebSocket, writes the envelopes queued through
// SignalingClient, posts the server's messages as SignalingEvents and keeps the
// connection alive with pings. The WebSocket and TLS layers stay inside this library.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "crypto/identity.hpp"
#include "signaling/envelope.hpp"
#include "signaling/messages.hpp"
#include "signaling/queue.hpp"

namespace quelto::signaling {

inline constexpr std::string_view kClientTarget = "quelto_signaling::client";
inline constexpr std::string_view kRegisterLabel = "quelto/register/v1";

inline constexpr std::size_t kOutgoingQueueCapacity = 32;
inline constexpr std::size_t kEventQueueCapacity = 64;
inline constexpr std::uint32_t kMaxUnansweredTicks = 2;
inline constexpr std::size_t kMaxIncomingMessageBytes = 65536;
inline constexpr std::uint32_t kMinKeepaliveSecs = 30;
inline constexpr std::uint32_t kMaxKeepaliveSecs = 60;

// Bound on each step of a registration: connecting (name resolution and TCP), the TLS
// handshake, the WebSocket handshake, sending `register`, and each wait for a server
// message; and on every write of the connection, from the opening handshake on: the
// task's messages and the WebSocket and TLS layers' own writes. Without it one silent
// server, or one that stops reading, would hold the agent forever.
inline constexpr std::chrono::milliseconds kRegistrationStepTimeout = std::chrono::seconds(15);

struct SignalingConfig {
  std::string url;  // "ws://..." or "wss://..."
  std::string name;
  std::string app_version;
  std::string role;
  std::vector<std::string> capabilities;
};

// Which root certificates a "wss" server's chain must lead to.
struct TlsTrust {
  // Empty: the system's trusted roots. Otherwise a PEM file holding the only roots to trust.
  std::filesystem::path ca_file;
};

struct ConnectOptions {
  // Each registration step and each later write.
  std::chrono::milliseconds step_timeout = kRegistrationStepTimeout;
  // How long one second of the server's keepalive_secs lasts; tests shrink it.
  std::chrono::milliseconds keepalive_unit = std::chrono::seconds(1);
  TlsTrust trust;
};

namespace signaling_event {
struct Registered {
  std::string device_id;  // as the server gave it
  std::vector<IceServer> ice_servers;
  bool assigned = false;
};
struct Message {
  Envelope envelope;
};
struct Disconnected {
  std::string reason;
};
}  // namespace signaling_event

// Items of the event queue of one connection: Registered first, then any number of
// Message, then at most one Disconnected; the queue ends when the connection is gone.
struct SignalingEvent {
  using Registered = signaling_event::Registered;
  using Message = signaling_event::Message;
  using Disconnected = signaling_event::Disconnected;

  std::variant<Registered, Message, Disconnected> value;
};

using EventSender = QueueSender<SignalingEvent>;
using EventReceiver = QueueReceiver<SignalingEvent>;

// A fresh event queue for one connection attempt (room for kEventQueueCapacity events).
std::pair<EventSender, EventReceiver> make_event_queue(const boost::asio::any_io_executor& executor);

// The keepalive interval in seconds for the server's keepalive_secs: at least 30, at most 60.
std::uint32_t keepalive_interval_secs(std::uint32_t keepalive_secs);

// "la conexión de signaling se cerró": the connection task has ended.
Error signaling_closed_error();

namespace detail {
struct TaskControl;
}

// The handle of one registered connection: the sending end of its outgoing queue (room
// for kOutgoingQueueCapacity envelopes) and the control of its connection task.
class SignalingClient {
 public:
  // Made by connect_and_register.
  SignalingClient(QueueSender<Envelope> outgoing, std::shared_ptr<detail::TaskControl> task);
  SignalingClient(SignalingClient&&) noexcept;
  SignalingClient& operator=(SignalingClient&&) noexcept;
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;
  // Aborts the task if it still runs.
  ~SignalingClient();

  // Waits for room in the outgoing queue and queues the envelope behind every earlier
  // one. Fails with signaling_closed_error() once the connection task has ended, also
  // while waiting; the envelope is then dropped. Success says nothing about delivery.
  boost::asio::awaitable<Status> send(Envelope envelope) const;

  // Stops the connection task at its next suspension point: no log line, no
  // Disconnected event, no WebSocket close frame.
  void abort();

 private:
  QueueSender<Envelope> outgoing_;
  std::shared_ptr<detail::TaskControl> task_;
};

// Opens the WebSocket connection to config.url, answers the server's `server_hello` with
// a `register` signed by the identity (over kRegisterLabel followed by the nonce), waits
// for `register_ok`, posts SignalingEvent::Registered and starts the connection task on
// the caller's execution context. `device_id` is the ID the agent already holds. The
// identity must outlive the call. Every failure is returned as an error and nothing is
// posted; the event queue then ends.
boost::asio::awaitable<Result<SignalingClient>> connect_and_register(SignalingConfig config,
                                                                      const crypto::DeviceIdentity& identity,
                                                                      std::optional<std::string> device_id,
                                                                      EventSender events,
                                                                      ConnectOptions options = {});

}  // namespace quelto::signaling
