#include "agent/session/video_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "agent/session/bitrate.hpp"
#include "common/log.hpp"

namespace quelto::agent::session {

namespace asio = boost::asio;

namespace {

// The video task lives beside the session runner and logs as part of it.
constexpr std::string_view kTarget = "quelto_agent::session::runner";
constexpr std::uint32_t kMaxFps = 30;
constexpr std::uint32_t kEncoderFps = 30;
constexpr std::uint32_t kKbpsPerDisplay = 4000;
constexpr std::uint32_t kBudgetedDisplays = 3;  // a fourth display adds no budget
constexpr std::uint32_t kCaptureFailureLimit = 15;
constexpr std::chrono::milliseconds kCaptureRetryWait{200};
constexpr PictureSize kLandscapeLimit{3840, 2160};

std::chrono::microseconds frame_period(std::uint32_t fps) {
  return std::chrono::microseconds(1'000'000 / std::max(fps, 1U));
}

}  // namespace

class VideoCommandChannel {
 public:
  explicit VideoCommandChannel(const asio::any_io_executor& executor) : channel(executor, kVideoCommandCapacity) {}

  // Keeps a setting as the latest of its kind. Empty for the commands that travel in the
  // queue; otherwise whether the loop is still there to take it.
  std::optional<bool> hold_setting(VideoCommand& command) {
    auto* kbps = std::get_if<VideoCommand::SetBitrate>(&command.value);
    auto* fps = std::get_if<VideoCommand::SetFps>(&command.value);
    auto* focus = std::get_if<VideoCommand::FocusDisplay>(&command.value);
    if (kbps == nullptr && fps == nullptr && focus == nullptr) return std::nullopt;
    const std::lock_guard lock(mutex_);
    if (!receiving_) return false;
    if (kbps != nullptr) settings_.kbps = kbps->kbps;
    if (fps != nullptr) settings_.fps = fps->fps;
    if (focus != nullptr) settings_.focus = std::move(focus->display_id);
    return true;
  }

  PendingSettings take_settings() {
    const std::lock_guard lock(mutex_);
    return std::exchange(settings_, {});
  }

  void stop_receiving() {
    const std::lock_guard lock(mutex_);
    receiving_ = false;
    settings_ = {};
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code, VideoCommand)> channel;

 private:
  std::mutex mutex_;
  PendingSettings settings_;
  bool receiving_ = true;
};

struct VideoCommandSender::Owner {
  std::shared_ptr<VideoCommandChannel> channel;
  ~Owner() { channel->channel.close(); }
};

asio::awaitable<bool> VideoCommandSender::send(VideoCommand command) const {
  if (const auto held = owner_->channel->hold_setting(command)) co_return *held;
  const std::shared_ptr<Owner> owner = owner_;  // the queue stays open while this waits
  const boost::system::error_code no_error;
  auto [ec] = co_await owner->channel->channel.async_send(no_error, std::move(command), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

bool VideoCommandSender::try_send(VideoCommand command) const {
  if (const auto held = owner_->channel->hold_setting(command)) return *held;
  return owner_->channel->channel.try_send(boost::system::error_code{}, std::move(command));
}

VideoCommandReceiver& VideoCommandReceiver::operator=(VideoCommandReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void VideoCommandReceiver::release() noexcept {
  if (!channel_) return;
  channel_->stop_receiving();
  // Take what is queued, which also lets senders waiting for room go, then refuse more.
  while (channel_->channel.try_receive([](boost::system::error_code, VideoCommand) {})) {
  }
  channel_->channel.close();
  channel_.reset();
}

std::optional<VideoCommand> VideoCommandReceiver::try_receive() {
  std::optional<VideoCommand> received;
  channel_->channel.try_receive([&](boost::system::error_code, VideoCommand command) { received = std::move(command); });
  return received;
}

PendingSettings VideoCommandReceiver::take_settings() { return channel_->take_settings(); }

bool VideoCommandReceiver::is_open() const { return channel_->channel.is_open(); }

VideoCommandQueue make_video_command_queue(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<VideoCommandChannel>(executor);
  return VideoCommandQueue{VideoCommandSender(std::make_shared<VideoCommandSender::Owner>(channel)),
                           VideoCommandReceiver(channel)};
}

AdaptiveFrameRate AdaptiveFrameRate::with_max(std::uint32_t fps) {
  return AdaptiveFrameRate{1, std::clamp(fps, 1U, kMaxFps), 1, 0};
}

void AdaptiveFrameRate::on_change() {
  current_fps = max_fps;
  idle_rounds = 0;
}

void AdaptiveFrameRate::on_idle() {
  ++idle_rounds;
  if (idle_rounds >= std::max(current_fps, 1U)) {
    current_fps = std::max(current_fps / 2, min_fps);
    idle_rounds = 0;
  }
}

std::chrono::microseconds AdaptiveFrameRate::period() const { return frame_period(current_fps); }

namespace {

class SteadySleeper final : public Sleeper {
 public:
  asio::awaitable<void> sleep_for(std::chrono::microseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

std::uint32_t side_scaled(std::uint32_t side, double scale) {
  const double scaled = std::clamp(side * scale, 0.0, double{std::numeric_limits<std::uint32_t>::max()});
  const auto whole = static_cast<std::uint32_t>(scaled);
  return whole < 3 ? 2 : whole & ~1U;
}

class VideoLoop {
 public:
  VideoLoop(std::vector<VideoOutput> outputs, std::unique_ptr<capture::CaptureSource> source,
            VideoCommandReceiver commands, std::shared_ptr<VideoStats> stats, VideoLoopSeams seams)
      : outputs_(std::move(outputs)),
        source_(std::move(source)),
        commands_(std::move(commands)),
        stats_(std::move(stats)),
        seams_(std::move(seams)) {}

  asio::awaitable<Status> run() {
    if (auto started = start(); !started) co_return started;
    while (true) {
      const CommandOutcome outcome = apply_commands();
      if (outcome.end) {
        log::info(kTarget, "deja de transmitir", {log::field("enviados", frames_written_)});
        co_return Status{};
      }
      if (outcome.error) co_return fail(std::move(*outcome.error));

      auto captured = source_->capture_all();
      if (!captured) {
        if (auto retry = note_capture_failure(captured.error()); !retry) co_return retry;
        co_await seams_.sleeper->sleep_for(kCaptureRetryWait);
        continue;
      }
      if (auto sent = co_await encode_and_send(std::move(*captured)); !sent) co_return sent;
      co_await seams_.sleeper->sleep_for(governor_.period());
    }
  }

 private:
  struct CommandOutcome {
    bool end = false;
    std::optional<Error> error;

    static CommandOutcome go_on() { return {false, std::nullopt}; }
    static CommandOutcome finish() { return {true, std::nullopt}; }
    static CommandOutcome failure(Error e) { return {false, std::move(e)}; }
  };

  Status start() {
    if (outputs_.empty()) return fail("no hay ningún track de video");
    std::vector<std::string> ids;
    for (const auto& output : outputs_) ids.push_back(output.display_id);
    if (auto activated = source_->set_active_displays(ids); !activated) return activated;
    auto known = source_->displays();
    if (!known) return fail(std::move(known.error()));
    for (const auto& id : ids) {
      const auto it = std::ranges::find(*known, id, &capture::CaptureDisplay::id);
      if (it != known->end()) displays_.push_back(DisplaySize{it->id, it->width, it->height});
    }
    focus_ = outputs_.front().display_id;
    total_kbps_ = kKbpsPerDisplay * std::min<std::uint32_t>(static_cast<std::uint32_t>(outputs_.size()), kBudgetedDisplays);
    if (auto created = create_encoders(); !created) return created;
    if (!displays_.empty()) {
      stats_->width = displays_.front().width;
      stats_->height = displays_.front().height;
    }
    if (!encoders_.empty()) stats_->hardware = encoders_.begin()->second->is_hardware();
    for (const auto& output : outputs_) outputs_by_display_.insert_or_assign(output.display_id, &output);
    governor_ = AdaptiveFrameRate::with_max(kMaxFps);
    log::info(kTarget, "empieza a transmitir",
              {log::field("monitores", outputs_.size()), log::field("presupuesto_kbps", total_kbps_)});
    return {};
  }

  Status create_encoders() {
    const BitrateSplit split = split_bitrate(total_kbps_, displays_, focus_);
    for (const auto& d : displays_) {
      const auto rate = split.find(d.id);
      const PictureSize size = encoder_picture_size(d.width, d.height);
      auto encoder = seams_.make_encoder(size.width, size.height, rate != split.end() ? rate->second : kKbpsPerDisplay,
                                         kEncoderFps);
      if (!encoder) return fail(std::move(encoder.error()));
      encoders_.insert_or_assign(d.id, std::move(*encoder));
    }
    return {};
  }

  // Everything queued before this round, in order, then the latest of each setting:
  // however many settings came since the last round, the encoders change at most once.
  CommandOutcome apply_commands() {
    while (auto command = commands_.try_receive()) {
      CommandOutcome outcome = std::visit([this](auto& c) { return apply(c); }, command->value);
      if (outcome.end || outcome.error) return outcome;
    }
    if (!commands_.is_open()) return CommandOutcome::finish();
    return apply_settings(commands_.take_settings());
  }

  CommandOutcome apply(const VideoCommand::RequestKeyframe& c) {
    for (auto& [id, encoder] : encoders_) {
      if (!c.display_id || *c.display_id == id) encoder->request_keyframe();
    }
    return CommandOutcome::go_on();
  }

  CommandOutcome apply(const VideoCommand::Stop&) { return CommandOutcome::finish(); }

  // Settings never travel in the queue (the sender keeps them aside).
  template <class Setting>
  CommandOutcome apply(const Setting&) {
    return CommandOutcome::go_on();
  }

  CommandOutcome apply_settings(PendingSettings settings) {
    if (settings.fps) governor_ = AdaptiveFrameRate::with_max(*settings.fps);
    if (!settings.kbps && !settings.focus) return CommandOutcome::go_on();
    if (settings.kbps) total_kbps_ = *settings.kbps;
    if (settings.focus) focus_ = std::move(*settings.focus);
    return resplit();
  }

  CommandOutcome resplit() {
    if (auto applied = apply_bitrate_split(encoders_, displays_, total_kbps_, focus_); !applied) {
      return CommandOutcome::failure(std::move(applied.error()));
    }
    return CommandOutcome::go_on();
  }

  // Only the first failure of a streak is logged; the limit ends the loop.
  Status note_capture_failure(const Error& error) {
    ++capture_failures_;
    if (capture_failures_ == 1) log::warn(kTarget, "falló la captura", {log::field("error", error.to_string())});
    if (capture_failures_ < kCaptureFailureLimit) return {};
    log::error(kTarget, "la captura no funciona; se abandona el video",
               {log::field("error", error.to_string()), log::field("intentos", capture_failures_)});
    return fail(fmt::format("la captura falló {} veces seguidas: {}", capture_failures_, error.outermost()));
  }

  asio::awaitable<Status> encode_and_send(std::vector<capture::DisplayFrame> frames) {
    if (frames.empty()) {
      governor_.on_idle();
      co_return Status{};
    }
    capture_failures_ = 0;
    const bool changed = std::ranges::any_of(frames, [](const auto& f) { return !f.second.dirty.empty(); });
    if (changed) {
      governor_.on_change();
    } else {
      governor_.on_idle();
    }
    for (auto& [display_id, frame] : frames) {
      const auto encoder = encoders_.find(display_id);
      const auto output = outputs_by_display_.find(display_id);
      if (encoder == encoders_.end() || output == outputs_by_display_.end()) continue;
      auto encoded = encoder->second->encode(frame);
      if (!encoded) co_return fail(std::move(encoded.error()));
      if (*encoded) co_await write(*output->second, std::move(**encoded));
    }
    co_return Status{};
  }

  // A frame the transport refuses is lost alone; the loop goes on.
  asio::awaitable<void> write(const VideoOutput& output, encode::EncodedFrame frame) {
    const std::size_t bytes = frame.data.size();
    VideoSample sample{std::move(frame.data), std::chrono::milliseconds(seams_.wall_clock->now_unix_ms()),
                       frame_period(output.frame_rate)};
    auto written = co_await output.writer->write_sample(std::move(sample));
    if (!written) {
      ++stats_->frames_dropped;
      log::debug(kTarget, "cuadro descartado",
                 {log::field("error", std::move(written.error()).context("mandando el cuadro").to_string())});
      co_return;
    }
    stats_->bytes_sent += bytes;
    ++stats_->frames_sent;
    if (frames_written_++ == 0) log::info(kTarget, "primer cuadro enviado");
  }

  std::vector<VideoOutput> outputs_;
  std::unique_ptr<capture::CaptureSource> source_;
  VideoCommandReceiver commands_;
  std::shared_ptr<VideoStats> stats_;
  VideoLoopSeams seams_;

  std::vector<DisplaySize> displays_;
  std::map<std::string, const VideoOutput*, std::less<>> outputs_by_display_;
  std::optional<std::string> focus_;
  std::uint32_t total_kbps_ = 0;
  EncoderMap encoders_;
  AdaptiveFrameRate governor_;
  std::uint64_t frames_written_ = 0;
  std::uint32_t capture_failures_ = 0;
};

}  // namespace

std::shared_ptr<Sleeper> steady_sleeper() { return std::make_shared<SteadySleeper>(); }

EncoderFactory h264_encoder_factory() {
  return [](std::uint32_t width, std::uint32_t height, std::uint32_t kbps,
            std::uint32_t fps) -> Result<std::unique_ptr<encode::VideoEncoder>> {
    auto encoder = encode::H264Encoder::create(width, height, kbps, fps);
    if (!encoder) return fail(std::move(encoder.error()));
    return std::unique_ptr<encode::VideoEncoder>(std::move(*encoder));
  };
}

PictureSize encoder_picture_size(std::uint32_t width, std::uint32_t height) {
  const PictureSize limit = width >= height ? kLandscapeLimit : PictureSize{kLandscapeLimit.height, kLandscapeLimit.width};
  if (width <= limit.width && height <= limit.height) return {width, height};
  const double scale = std::min(static_cast<double>(limit.width) / width, static_cast<double>(limit.height) / height);
  return {side_scaled(width, scale), side_scaled(height, scale)};
}

asio::awaitable<Status> run_video_loop(std::vector<VideoOutput> outputs, std::unique_ptr<capture::CaptureSource> source,
                                       VideoCommandReceiver commands, std::shared_ptr<VideoStats> stats,
                                       VideoLoopSeams seams) {
  VideoLoop loop(std::move(outputs), std::move(source), std::move(commands), std::move(stats), std::move(seams));
  co_return co_await loop.run();
}

asio::awaitable<void> video_task(std::string session_id, VideoEndedNotifier notify_video_ended,
                                 std::vector<VideoOutput> outputs, std::unique_ptr<capture::CaptureSource> source,
                                 VideoCommandReceiver commands, std::shared_ptr<VideoStats> stats,
                                 VideoLoopSeams seams) {
  const Status ended = co_await run_video_loop(std::move(outputs), std::move(source), std::move(commands),
                                               std::move(stats), std::move(seams));
  if (ended) co_return;
  std::string text = ended.error().to_string();
  log::warn(kTarget, "el lazo de video terminó", {log::field("session", session_id), log::field("error", text)});
  co_await notify_video_ended(std::move(text));
}

}  // namespace quelto::agent::session
