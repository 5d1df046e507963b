#pragma once
// What the transport tells the session: the events of one peer connection, the bounded
// queue they travel on, and the feed that carries them there from the WebRTC library's
// own threads without ever holding those threads back.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/rtc/asio.hpp"
#include "common/channel_kind.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

namespace quelto::agent::rtc {

using quelto::ChannelKind;
using quelto::channel_label;
using quelto::kChannelKinds;

// The ICE connection state as the stack reports it.
enum class IceConnectionState : std::uint8_t {
  unspecified = 0,
  new_ = 1,
  checking = 2,
  connected = 3,
  completed = 4,
  disconnected = 5,
  failed = 6,
  closed = 7,
};

// "Unspecified", "New", "Checking", "Connected", "Completed", "Disconnected", "Failed", "Closed".
std::string_view ice_state_name(IceConnectionState state);

// Disconnected, failed and closed end the transport: nothing waits for a recovery.
constexpr bool ends_transport(IceConnectionState state) { return state >= IceConnectionState::disconnected; }

// Why the stream needs an IDR from the encoder.
enum class KeyframeReason : std::uint8_t {
  viewer_request,  // the viewer asked for one (PLI or FIR)
  frames_lost,     // frames never reached the wire, so the next P-frame would refer to a missing one
};

struct LocalCandidate {
  std::string session_id;
  std::string candidate;  // the candidate line, "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
};
struct ChannelOpen {
  ChannelKind kind;
};
// Posted once, right after the third ChannelOpen.
struct ChannelsOpen {};
// A share of a feed's byte budget, held by one message from the moment the feed takes it
// until the session has handled it or dropped it (with the queue, for one).
class InboundCharge {
 public:
  InboundCharge() = default;
  InboundCharge(std::shared_ptr<std::atomic<std::size_t>> held, std::size_t bytes)
      : held_(std::move(held)), bytes_(bytes) {
    held_->fetch_add(bytes_);
  }
  InboundCharge(InboundCharge&& other) noexcept
      : held_(std::move(other.held_)), bytes_(std::exchange(other.bytes_, 0)) {}
  InboundCharge& operator=(InboundCharge&& other) noexcept {
    if (this != &other) {
      release();
      held_ = std::move(other.held_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  InboundCharge(const InboundCharge&) = delete;
  InboundCharge& operator=(const InboundCharge&) = delete;
  ~InboundCharge() { release(); }

 private:
  void release() {
    if (held_) held_->fetch_sub(bytes_);
    held_.reset();
    bytes_ = 0;
  }

  std::shared_ptr<std::atomic<std::size_t>> held_;
  std::size_t bytes_ = 0;
};

struct ChannelMessage {
  ChannelKind kind;
  std::vector<std::uint8_t> bytes;  // text and binary messages alike
  InboundCharge charge{};           // set by the feed
};
struct IceState {
  IceConnectionState state;
};
struct TransportDown {
  std::string reason;
};
struct KeyframeRequest {
  std::string display_id;
  KeyframeReason reason;
};

using RtcEvent = std::variant<LocalCandidate, ChannelOpen, ChannelsOpen, ChannelMessage, IceState, TransportDown,
                              KeyframeRequest>;

// The session's event queue; the session makes it with its capacity and owns the receiving
// side.
using RtcEventQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, RtcEvent)>;

// Carries events from any thread into the session's queue. A producer never waits: an event
// goes straight into the queue when the queue has room and nothing is waiting ahead of it;
// otherwise it joins a backlog that one forwarding task moves on in order, waiting for room.
// What the peer sends is bounded in bytes, not only in count: a message counts against the
// limit from the moment the feed takes it until the session has handled or dropped it, the
// feed's other events while they wait in the backlog. Past the limit the feed reports the
// transport down and takes no more events: a reliable channel cannot lose a frame without
// breaking the sealed sequence, and the library's threads must not wait, so a peer that
// sends faster than the session reads ends the session instead of exhausting memory.
class EventFeed : public std::enable_shared_from_this<EventFeed> {
 public:
  static constexpr std::size_t kDefaultByteLimit = std::size_t{64} << 20;
  static constexpr std::string_view kOverflowReason = "la cola de eventos de la sesión se desbordó";

  static std::shared_ptr<EventFeed> create(std::shared_ptr<RtcEventQueue> queue,
                                           std::size_t byte_limit = kDefaultByteLimit);

  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // Thread-safe and never blocks. False when the event was not taken: the feed is closed,
  // or the session closed its queue.
  bool post(RtcEvent event);

  // Takes no more events and drops those still waiting; a forward that waits for room gives
  // up. Idempotent, any thread.
  void close();
  bool is_closed() const;

 private:
  EventFeed(std::shared_ptr<RtcEventQueue> queue, std::size_t byte_limit);

  void start_forwarding();
  asio::awaitable<void> forward();
  std::optional<RtcEvent> next_for_forwarding();
  void stop_locked();

  std::shared_ptr<RtcEventQueue> queue_;
  const std::size_t byte_limit_;
  // Bytes of the messages taken and not yet handled or dropped by the session.
  const std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal cancel_forward_;  // used on strand_ only

  mutable std::mutex mutex_;
  std::deque<RtcEvent> backlog_;
  std::size_t backlog_bytes_ = 0;  // of the events other than messages
  bool forwarding_ = false;  // a forwarding task owns the head of the line
  bool taking_ = true;       // new events are accepted
  bool closed_ = false;
};

// Turns what the stack reports about one peer connection into session events: the rules
// of the event stream live here once, for the WebRTC adapter and the test fake alike.
class PeerEvents {
 public:
  PeerEvents(std::string session_id, std::shared_ptr<EventFeed> feed);

  // A local candidate; nullopt when the stack could not put it into text.
  void local_candidate(std::optional<std::string> line, std::optional<std::string> sdp_mid,
                       std::optional<std::uint32_t> sdp_mline_index);
  // IceState, then TransportDown "ICE: <state>" for a state that ends the transport.
  void ice_state(IceConnectionState state);
  // ChannelOpen, then ChannelsOpen when this is the third opening.
  void channel_open(ChannelKind kind);
  void channel_message(ChannelKind kind, std::span<const std::uint8_t> bytes);
  // A warning when the stack gave a reason (empty: none), then TransportDown.
  void channel_closed(ChannelKind kind, std::string_view error);
  void transport_down(std::string reason);
  void keyframe_request(std::string display_id, KeyframeReason reason);

  void close() { feed_->close(); }
  bool is_closed() const { return feed_->is_closed(); }

 private:
  std::string session_id_;
  std::shared_ptr<EventFeed> feed_;
  std::atomic<unsigned> open_count_{0};
};

}  // namespace quelto::agent::rtc
