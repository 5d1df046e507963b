#pragma once
// Reading the session's event queue in tests.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "agent/rtc/events.hpp"

namespace quelto::agent::rtc {

// Everything the queue holds right now, without running anything.
inline std::vector<RtcEvent> take_ready(RtcEventQueue& queue) {
  std::vector<RtcEvent> out;
  while (queue.try_receive([&](boost::system::error_code, RtcEvent event) { out.push_back(std::move(event)); })) {
  }
  return out;
}

// Receives `count` events, running `io` for at most `limit`; fewer when they do not come.
inline std::vector<RtcEvent> receive(asio::io_context& io, RtcEventQueue& queue, std::size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::vector<RtcEvent> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (out.size() < count) {
          auto [ec, event] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          out.push_back(std::move(event));
        }
      },
      asio::detached);
  io.restart();
  io.run_for(limit);
  return out;
}

// Runs one coroutine to its end (the io_context may hold other work, which runs too).
template <class T>
T await_now(asio::io_context& io, asio::awaitable<T> body) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(value));
  });
  io.restart();
  while (!result && io.run_one() > 0) {
  }
  return std::move(*result);
}

inline void await_now(asio::io_context& io, asio::awaitable<void> body) {
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
}

// A short readable name of an event, for comparing sequences.
inline std::string describe(const RtcEvent& event) {
  struct Namer {
    std::string operator()(const LocalCandidate& e) const { return "candidate " + e.candidate; }
    std::string operator()(const ChannelOpen& e) const { return "open " + std::string(channel_label(e.kind)); }
    std::string operator()(const ChannelsOpen&) const { return "all open"; }
    std::string operator()(const ChannelMessage& e) const {
      return "message " + std::string(channel_label(e.kind)) + " " + std::string(e.bytes.begin(), e.bytes.end());
    }
    std::string operator()(const IceState& e) const { return "ice " + std::string(ice_state_name(e.state)); }
    std::string operator()(const TransportDown& e) const { return "down " + e.reason; }
    std::string operator()(const KeyframeRequest& e) const {
      return "keyframe " + e.display_id + (e.reason == KeyframeReason::viewer_request ? " viewer" : " lost");
    }
  };
  return std::visit(Namer{}, event);
}

inline std::vector<std::string> describe(const std::vector<RtcEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(describe(event));
  return out;
}

}  // namespace quelto::agent::rtc
