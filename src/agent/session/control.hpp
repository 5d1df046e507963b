#pragma once
// The control channel of an authenticated session: every control message the viewer
// sends is opened, read, checked against the session's state and permissions, acted on
// and answered here; and the service loop's periodic control traffic (statistics report,
// latency ping, clipboard watch) is built here.
//
// The session itself is reached through `ControlSession`, which the session runner
// implements over its session record.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/input/injector.hpp"
#include "agent/session/clipboard.hpp"
#include "agent/session/message.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/clipboard.hpp"

namespace quelto::agent::session {

// The permissions the handler consults, as the credential check granted them.
struct Grants {
  bool control = false;
  bool clipboard = false;
  bool terminal = false;
  bool operator==(const Grants&) const = default;
};

// The last samples of a measure, oldest first; the oldest goes when a new one arrives at
// capacity.
template <class T, std::size_t Capacity = 30>
class SampleWindow {
 public:
  void push(T sample) {
    if (count_ == Capacity) {
      samples_[start_] = sample;
      start_ = (start_ + 1) % Capacity;
    } else {
      samples_[(start_ + count_) % Capacity] = sample;
      ++count_;
    }
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T operator[](std::size_t i) const { return samples_[(start_ + i) % Capacity]; }

 private:
  std::array<T, Capacity> samples_{};
  std::size_t start_ = 0;
  std::size_t count_ = 0;
};

// Round trips of answered latency probes, in milliseconds.
using RttWindow = SampleWindow<std::uint32_t>;

// The agent's last latency probe: the stamp sent as `t_viewer` and when it was taken.
struct PendingPing {
  std::int64_t stamp = 0;
  MonotonicClock::time_point instant;
};

// What the statistics report takes from the video loop's counters each second: the bytes
// and frames sent since the last report (taken and reset in one exchange each) and the
// other counters as they stand.
struct VideoCounters {
  std::uint64_t bytes_sent = 0;
  std::uint32_t frames_sent = 0;
  std::uint64_t frames_dropped = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool hardware = false;
};

// The statistics kept between two reports.
struct SessionMetrics {
  explicit SessionMetrics(MonotonicClock::time_point created) : last_report(created) {}

  SampleWindow<std::uint64_t> byte_rates;  // bytes per second at each report
  SampleWindow<std::uint32_t> frame_rates; // frames per second at each report
  RttWindow rtt_window;
  std::string route = "unknown";
  std::string codec = "h264";
  MonotonicClock::time_point last_report;
  std::uint64_t bytes_pending = 0;
  std::uint32_t frames_pending = 0;
  std::uint64_t frames_dropped = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool hardware = false;
};

// The mean round trip (0 without samples) and the mean difference between successive
// round trips (0 with fewer than two), whole milliseconds.
std::uint32_t rtt_ms(const RttWindow& window);
std::uint32_t jitter_ms(const RttWindow& window);

// This second's `stats.report` payload; moves the counters into the windows.
json::Value next_stats_report(SessionMetrics& metrics, const VideoCounters& taken, const MonotonicClock& clock);

// How the handler ends a session.
struct EndRequest {
  enum class Kind : std::uint8_t { viewer_closed, failed };
  Kind kind = Kind::viewer_closed;
  std::string reason;  // for `failed`

  static EndRequest viewer_closed() { return {Kind::viewer_closed, {}}; }
  static EndRequest failed(std::string reason) { return {Kind::failed, std::move(reason)}; }
  bool operator==(const EndRequest&) const = default;
};

// The running session as the control channel sees it. Every call comes from the service
// loop's task, one at a time.
class ControlSession {
 public:
  virtual ~ControlSession() = default;

  virtual std::string_view session_id() const = 0;
  virtual std::string_view viewer_device_id() const = 0;
  // The granted permissions once the session is authenticated; nothing before.
  virtual std::optional<Grants> authenticated_grants() const = 0;

  // Opens one control frame with the control channel's receiving cipher. Nothing when
  // that cipher is not there yet; the error's text is the frame error's.
  virtual std::optional<Result<std::vector<std::uint8_t>>> open_control_frame(std::span<const std::uint8_t> frame) = 0;
  // Seals and sends one message on the control channel.
  virtual boost::asio::awaitable<Status> send_control(json::Value message) = 0;
  // Ends the session and completes once it has ended.
  virtual boost::asio::awaitable<void> end_session(EndRequest request) = 0;

  // Commands for the running video loop, each waiting for room in its queue; dropped
  // when the loop has not started or has gone.
  virtual boost::asio::awaitable<void> focus_display(std::string display_id) = 0;
  virtual boost::asio::awaitable<void> set_bitrate(std::uint32_t kbps) = 0;
  virtual boost::asio::awaitable<void> set_fps(std::uint32_t fps) = 0;

  // Opens a terminal for the viewer (with its device ID, the data directory and a new
  // sender of the terminal-output queue) and keeps it in the terminal table under its
  // `term_id`, closing one already there. The result is the shell's process id.
  virtual Result<std::uint32_t> open_terminal(const control::TermOpen& request) = 0;
  // Writes to the terminal's input; nothing when no terminal has that id.
  virtual std::optional<Status> write_terminal(std::string_view term_id, std::span<const std::uint8_t> bytes) = 0;
  // Resizes the terminal if there is one; its error does not matter.
  virtual void resize_terminal(std::string_view term_id, std::uint16_t cols, std::uint16_t rows) = 0;
  // Drops the terminal if there is one, which closes it.
  virtual void close_terminal(std::string_view term_id) = 0;

  // The session's injector; nullptr until the credential has been accepted.
  virtual input::InputInjector* injector() = 0;
  virtual ClipboardState& clipboard() = 0;
  virtual SessionMetrics& metrics() = 0;
  virtual std::optional<PendingPing>& pending_ping() = 0;
  // Takes the video loop's counters for the statistics report.
  virtual VideoCounters take_video_counters() = 0;
};

// What the handler and the periodic steps use beside the session.
struct ControlEnv {
  const WallClock& wall;
  const MonotonicClock& monotonic;
  platform::NativeClipboard& clipboard;
};
// The process's clocks and clipboard.
ControlEnv system_control_env();

// One frame received on the control channel. The result is an error only when a reply
// could not be sent; a frame that does not open ends the session.
boost::asio::awaitable<Status> handle_control_message(ControlSession& session, std::vector<std::uint8_t> frame,
                                                      ControlEnv env);

// The service loop's timer steps. Each does nothing unless the session is authenticated;
// send failures are logged at debug level and the session goes on.
// Every second: the statistics report, then the latency probe.
boost::asio::awaitable<void> send_stats_report(ControlSession& session, ControlEnv env);
boost::asio::awaitable<void> send_latency_ping(ControlSession& session, ControlEnv env);
// Every 700 ms: the local clipboard's text to the viewer, when the policy allows.
boost::asio::awaitable<void> poll_local_clipboard(ControlSession& session, ControlEnv env);

}  // namespace quelto::agent::session
