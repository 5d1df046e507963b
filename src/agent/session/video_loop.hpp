#pragma once
// The per-session video loop: captures every active display, encodes each picture with
// its own H.264 encoder and writes the access units to the display's video track, paced
// by a frame rate that falls while the screen does not change. Keyframe requests and Stop
// arrive on a bounded queue, settings as the latest value of each kind; counters are
// shared with the statistics report.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/capture/source.hpp"
#include "agent/encode/openh264.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

namespace quelto::agent::session {

struct VideoCommand {
  // The next picture of a display (all of them when no id is given) is an IDR picture:
  // what a viewer's keyframe request (PLI/FIR) or a gap in the frames the transport
  // passed on turns into, for the display whose track it concerns.
  struct RequestKeyframe {
    std::optional<std::string> display_id;
  };
  struct SetBitrate {
    std::uint32_t kbps = 0;  // the new total, split again over the displays
  };
  struct SetFps {
    std::uint32_t fps = 0;  // the governor's maximum, held to 1..30
  };
  struct FocusDisplay {
    std::string display_id;  // any id is accepted; an unknown one favours no display
  };
  struct Stop {};

  std::variant<RequestKeyframe, SetBitrate, SetFps, FocusDisplay, Stop> value;
};

// Room for keyframe requests and Stop; the settings (bitrate, frame rate, focus) take no
// room: each kind keeps only its latest value until the loop's next round.
inline constexpr std::size_t kVideoCommandCapacity = 8;

// The latest of each setting sent since the loop last looked.
struct PendingSettings {
  std::optional<std::uint32_t> kbps;
  std::optional<std::uint32_t> fps;
  std::optional<std::string> focus;

  bool empty() const { return !kbps && !fps && !focus; }
};

class VideoCommandChannel;
struct VideoCommandQueue;
VideoCommandQueue make_video_command_queue(const boost::asio::any_io_executor& executor);

// The sending end; copies share it, and the queue closes when the last copy goes
// (which ends the loop at the start of its next round). SetBitrate, SetFps and
// FocusDisplay never wait: each replaces the pending value of its kind, so a viewer that
// sends many of them costs the sender nothing and the loop one change per round.
class VideoCommandSender {
 public:
  // Keyframe requests and Stop wait for room; false once the loop has ended.
  boost::asio::awaitable<bool> send(VideoCommand command) const;
  // Never waits: false when the queue is full (keyframe requests and Stop) or the loop
  // has ended.
  bool try_send(VideoCommand command) const;

 private:
  friend VideoCommandQueue make_video_command_queue(const boost::asio::any_io_executor&);
  struct Owner;
  explicit VideoCommandSender(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

// The receiving end, owned by the loop; when it goes, senders fail instead of waiting.
class VideoCommandReceiver {
 public:
  VideoCommandReceiver(VideoCommandReceiver&&) noexcept = default;
  VideoCommandReceiver& operator=(VideoCommandReceiver&& other) noexcept;
  ~VideoCommandReceiver() { release(); }

  // Keyframe requests and Stop, in the order sent.
  std::optional<VideoCommand> try_receive();
  // The settings sent since the last call, leaving none pending.
  PendingSettings take_settings();
  bool is_open() const;

 private:
  friend VideoCommandQueue make_video_command_queue(const boost::asio::any_io_executor&);
  explicit VideoCommandReceiver(std::shared_ptr<VideoCommandChannel> channel) : channel_(std::move(channel)) {}
  void release() noexcept;
  std::shared_ptr<VideoCommandChannel> channel_;
};

struct VideoCommandQueue {
  VideoCommandSender sender;
  VideoCommandReceiver receiver;
};

// A queue of kVideoCommandCapacity commands.
VideoCommandQueue make_video_command_queue(const boost::asio::any_io_executor& executor);

// The session's video counters: written only by the loop, read once a second by the
// statistics report, which exchanges bytes_sent and frames_sent with 0.
struct VideoStats {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> frames_dropped{0};
  std::atomic<std::uint32_t> frames_sent{0};
  std::atomic<std::uint32_t> width{0};
  std::atomic<std::uint32_t> height{0};
  std::atomic<bool> hardware{false};
};

// The frame-rate governor: the full rate while pictures change, halved after about a
// second of rounds without change, down to min_fps.
struct AdaptiveFrameRate {
  std::uint32_t min_fps = 1;
  std::uint32_t max_fps = 30;
  std::uint32_t current_fps = 1;
  std::uint32_t idle_rounds = 0;

  static AdaptiveFrameRate with_max(std::uint32_t fps);  // max held to 1..30, starting at 1
  void on_change();
  void on_idle();
  std::chrono::microseconds period() const;
};

// One encoded access unit as it goes to a video track.
struct VideoSample {
  std::vector<std::uint8_t> data;       // Annex B
  std::chrono::microseconds timestamp;  // wall-clock time since 1970-01-01 UTC
  std::chrono::microseconds duration;
};

// Where a display's samples go: the session wraps its video track in one of these.
class SampleWriter {
 public:
  virtual ~SampleWriter() = default;
  // Completes once the transport has taken the sample or refused it.
  virtual boost::asio::awaitable<Status> write_sample(VideoSample sample) = 0;
};

// What the loop needs of one video track.
struct VideoOutput {
  std::string display_id;
  std::shared_ptr<SampleWriter> writer;
  std::uint32_t frame_rate = 30;  // gives each sample's duration
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual boost::asio::awaitable<void> sleep_for(std::chrono::microseconds duration) = 0;
};

// Sleeps on a steady timer of the calling coroutine's executor.
std::shared_ptr<Sleeper> steady_sleeper();

using EncoderFactory = std::function<Result<std::unique_ptr<encode::VideoEncoder>>(
    std::uint32_t width, std::uint32_t height, std::uint32_t kbps, std::uint32_t fps)>;

// The OpenH264 software encoder.
EncoderFactory h264_encoder_factory();

// What the loop takes from its surroundings besides its arguments; tests replace them.
struct VideoLoopSeams {
  EncoderFactory make_encoder = h264_encoder_factory();
  std::shared_ptr<Sleeper> sleeper = steady_sleeper();
  const WallClock* wall_clock = &system_wall_clock();
};

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The encoder's picture size for a display: its own unless it exceeds 3840 x 2160
// (2160 x 3840 upright), else scaled down to fit with even sides.
PictureSize encoder_picture_size(std::uint32_t width, std::uint32_t height);

// Runs until Stop or the queue closes (success) or an error ends it.
boost::asio::awaitable<Status> run_video_loop(std::vector<VideoOutput> outputs,
                                              std::unique_ptr<capture::CaptureSource> source,
                                              VideoCommandReceiver commands, std::shared_ptr<VideoStats> stats,
                                              VideoLoopSeams seams = {});

// Told the full text of the error that ended the video; the session posts it as its
// video-ended notice (waiting for room, dropping it when the notice queue is closed).
using VideoEndedNotifier = std::function<boost::asio::awaitable<void>(std::string text)>;

// The body of the session's video task: the loop, and on an error the warning
// "el lazo de video terminó" and the notice.
boost::asio::awaitable<void> video_task(std::string session_id, VideoEndedNotifier notify_video_ended,
                                        std::vector<VideoOutput> outputs,
                                        std::unique_ptr<capture::CaptureSource> source, VideoCommandReceiver commands,
                                        std::shared_ptr<VideoStats> stats, VideoLoopSeams seams = {});

}  // namespace quelto::agent::session
