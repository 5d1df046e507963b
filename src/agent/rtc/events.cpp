#include "agent/rtc/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/log.hpp"

namespace quelto::agent::rtc {

namespace {

constexpr std::string_view kLogTarget = "quelto_agent::rtc";

// What one event costs against the byte limit: its bytes, plus a flat share for the event
// itself so that a flood of tiny events is bounded too.
std::size_t backlog_weight(const RtcEvent& event) {
  constexpr std::size_t kPerEvent = 64;
  if (const auto* message = std::get_if<ChannelMessage>(&event)) return kPerEvent + message->bytes.size();
  return kPerEvent;
}

}  // namespace

std::string_view ice_state_name(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::unspecified: return "Unspecified";
    case IceConnectionState::new_: return "New";
    case IceConnectionState::checking: return "Checking";
    case IceConnectionState::connected: return "Connected";
    case IceConnectionState::completed: return "Completed";
    case IceConnectionState::disconnected: return "Disconnected";
    case IceConnectionState::failed: return "Failed";
    case IceConnectionState::closed: return "Closed";
  }
  return "Unspecified";
}

// ---------------------------------------------------------------- EventFeed

std::shared_ptr<EventFeed> EventFeed::create(std::shared_ptr<RtcEventQueue> queue, std::size_t byte_limit) {
  return std::shared_ptr<EventFeed>(new EventFeed(std::move(queue), byte_limit));
}

EventFeed::EventFeed(std::shared_ptr<RtcEventQueue> queue, std::size_t byte_limit)
    : queue_(std::move(queue)), byte_limit_(byte_limit), strand_(asio::make_strand(queue_->get_executor())) {}

bool EventFeed::post(RtcEvent event) {
  bool taken = true;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (!taking_) return false;
    std::size_t weight = backlog_weight(event);
    if (held_->load() + backlog_bytes_ + weight > byte_limit_) {
      taking_ = false;
      taken = false;
      event = TransportDown{std::string(kOverflowReason)};
      weight = backlog_weight(event);
    } else if (auto* message = std::get_if<ChannelMessage>(&event)) {
      message->charge = InboundCharge(held_, weight);
    }
    // The backlog is empty exactly when no forwarding task runs: only then may an event
    // overtake nothing by going straight into the queue.
    if (!forwarding_) {
      if (queue_->try_send(boost::system::error_code{}, std::move(event))) return taken;
      if (!queue_->is_open()) {
        stop_locked();
        return false;
      }
    }
    if (!std::holds_alternative<ChannelMessage>(event)) backlog_bytes_ += weight;
    backlog_.push_back(std::move(event));
    if (!forwarding_) {
      forwarding_ = true;
      start = true;
    }
  }
  if (start) start_forwarding();
  return taken;
}

void EventFeed::start_forwarding() {
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->forward(); }, asio::detached);
}

asio::awaitable<void> EventFeed::forward() {
  for (;;) {
    std::optional<RtcEvent> next = next_for_forwarding();
    if (!next) co_return;
    auto [ec] = co_await queue_->async_send(
        boost::system::error_code{}, std::move(*next),
        asio::bind_cancellation_slot(cancel_forward_.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec) {
      std::lock_guard lock(mutex_);
      stop_locked();
      forwarding_ = false;
      co_return;
    }
  }
}

std::optional<RtcEvent> EventFeed::next_for_forwarding() {
  std::lock_guard lock(mutex_);
  if (closed_ || backlog_.empty()) {
    forwarding_ = false;
    return std::nullopt;
  }
  RtcEvent event = std::move(backlog_.front());
  backlog_.pop_front();
  if (!std::holds_alternative<ChannelMessage>(event)) backlog_bytes_ -= backlog_weight(event);
  return event;
}

void EventFeed::close() {
  bool cancel_forward = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    stop_locked();
    cancel_forward = forwarding_;
  }
  // A forward that waits for room must not keep the feed (and the session's queue) alive.
  if (cancel_forward) {
    asio::post(strand_, [self = shared_from_this()] { self->cancel_forward_.emit(asio::cancellation_type::terminal); });
  }
}

bool EventFeed::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void EventFeed::stop_locked() {
  closed_ = true;
  taking_ = false;
  backlog_.clear();
  backlog_bytes_ = 0;
}

// ---------------------------------------------------------------- PeerEvents

PeerEvents::PeerEvents(std::string session_id, std::shared_ptr<EventFeed> feed)
    : session_id_(std::move(session_id)), feed_(std::move(feed)) {}

void PeerEvents::local_candidate(std::optional<std::string> line, std::optional<std::string> sdp_mid,
                                 std::optional<std::uint32_t> sdp_mline_index) {
  if (feed_->is_closed()) return;
  if (!line) {
    log::warn(kLogTarget, "no se pudo serializar un candidato ICE local");
    return;
  }
  feed_->post(LocalCandidate{session_id_, std::move(*line), std::move(sdp_mid), sdp_mline_index});
}

void PeerEvents::ice_state(IceConnectionState state) {
  feed_->post(IceState{state});
  if (ends_transport(state)) transport_down(fmt::format("ICE: {}", ice_state_name(state)));
}

void PeerEvents::channel_open(ChannelKind kind) {
  if (!feed_->post(ChannelOpen{kind})) return;
  // Counted only once posted, so the third opening always follows all three ChannelOpen.
  if (open_count_.fetch_add(1) == 2) feed_->post(ChannelsOpen{});
}

void PeerEvents::channel_message(ChannelKind kind, std::span<const std::uint8_t> bytes) {
  feed_->post(ChannelMessage{kind, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

void PeerEvents::channel_closed(ChannelKind kind, std::string_view error) {
  if (feed_->is_closed()) return;
  if (!error.empty()) {
    log::warn(kLogTarget, "error en el canal", {log::field("canal", channel_label(kind)), log::field("error", error)});
  }
  transport_down(fmt::format("el canal {} se cerró", channel_label(kind)));
}

void PeerEvents::transport_down(std::string reason) { feed_->post(TransportDown{std::move(reason)}); }

void PeerEvents::keyframe_request(std::string display_id, KeyframeReason reason) {
  feed_->post(KeyframeRequest{std::move(display_id), reason});
}

}  // namespace quelto::agent::rtc
