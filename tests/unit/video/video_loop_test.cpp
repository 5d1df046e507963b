#include "agent/session/video_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/detached.hpp>

#include <deque>
#include <set>

#include "agent/capture/sintetico.hpp"
#include "common/log.hpp"

namespace quelto::agent::session {
namespace {

namespace asio = boost::asio;
using std::chrono::microseconds;
using capture::CapturedFrame;
using capture::DisplayFrame;

// A small picture per active display, changed or not as the test says.
class ScriptedSource final : public capture::CaptureSource {
 public:
  explicit ScriptedSource(std::vector<capture::CaptureDisplay> displays) : displays_(std::move(displays)) {}

  // One entry per round: true = changed, false = unchanged; an error fails that round;
  // once the script runs out, every picture has changed.
  std::deque<Result<bool>> script;

  Result<std::vector<capture::CaptureDisplay>> displays() override { return displays_; }
  Status set_active_displays(std::span<const std::string> ids) override {
    for (const auto& id : ids) {
      if (std::ranges::find(displays_, id, &capture::CaptureDisplay::id) == displays_.end()) {
        return fail("no existe el monitor " + id);
      }
    }
    active_.assign(ids.begin(), ids.end());
    return {};
  }
  Result<std::vector<DisplayFrame>> capture_all() override {
    bool changed = true;
    if (!script.empty()) {
      auto next = std::move(script.front());
      script.pop_front();
      if (!next) return std::unexpected(std::move(next.error()));
      changed = *next;
    }
    std::vector<DisplayFrame> frames;
    for (const auto& id : active_) {
      CapturedFrame f;
      f.width = f.height = 2;
      f.stride = 8;
      f.data = std::make_shared<const std::vector<std::uint8_t>>(16, 0);
      if (changed) f.dirty.push_back({0, 0, 2, 2});
      frames.emplace_back(id, std::move(f));
    }
    return frames;
  }

 private:
  std::vector<capture::CaptureDisplay> displays_;
  std::vector<std::string> active_;
};

// What the fake encoders were asked, by display id in creation order.
struct EncoderLog {
  struct Created {
    std::uint32_t width, height, kbps, fps;
  };
  std::vector<Created> created;
  std::map<std::uint32_t, std::vector<std::uint32_t>> bitrates;  // by creation index
  std::map<std::uint32_t, int> keyframe_requests;
  std::optional<Error> encode_error;
};

class FakeEncoder final : public encode::VideoEncoder {
 public:
  FakeEncoder(EncoderLog& log, std::uint32_t index) : log_(log), index_(index) {}
  Result<std::optional<encode::EncodedFrame>> encode(const CapturedFrame& frame) override {
    if (log_.encode_error) return fail(*log_.encode_error);
    if (frame.dirty.empty() && !keyframe_) return std::optional<encode::EncodedFrame>{};
    encode::EncodedFrame out{{0, 0, 0, 1, static_cast<std::uint8_t>(keyframe_ ? 0x65 : 0x41), 0xAB}, keyframe_};
    keyframe_ = false;
    return std::optional(std::move(out));
  }
  void request_keyframe() override {
    keyframe_ = true;
    ++log_.keyframe_requests[index_];
  }
  Status set_bitrate(std::uint32_t kbps) override {
    log_.bitrates[index_].push_back(kbps);
    return {};
  }
  std::string_view codec() const override { return "fake"; }

 private:
  EncoderLog& log_;
  std::uint32_t index_;
  bool keyframe_ = true;
};

struct Written {
  std::string display;
  VideoSample sample;
};

class FakeWriter final : public SampleWriter {
 public:
  FakeWriter(std::string display, std::vector<Written>& out, std::set<std::size_t>& failing)
      : display_(std::move(display)), out_(out), failing_(failing) {}
  asio::awaitable<Status> write_sample(VideoSample sample) override {
    const std::size_t n = attempts_++;
    if (failing_.contains(n)) co_return fail("el track está cerrado");
    out_.push_back({display_, std::move(sample)});
    co_return Status{};
  }

 private:
  std::string display_;
  std::vector<Written>& out_;
  std::set<std::size_t>& failing_;
  std::size_t attempts_ = 0;
};

// Records every sleep and lets the test act between rounds; never really waits.
class FakeSleeper final : public Sleeper {
 public:
  std::vector<microseconds> slept;
  std::function<void(std::size_t sleep_index)> between_rounds;

  asio::awaitable<void> sleep_for(microseconds d) override {
    slept.push_back(d);
    if (between_rounds) between_rounds(slept.size() - 1);
    co_return;
  }
};

capture::CaptureDisplay display(std::string id, std::uint32_t w, std::uint32_t h) {
  return capture::CaptureDisplay{std::move(id), "Pantalla", w, h, 0, 0, 1.0F, false};
}

class VideoLoopTest : public testing::Test {
 protected:
  VideoLoopTest() : queue_(make_video_command_queue(io_.get_executor())) {
    seams_.make_encoder = [this](std::uint32_t w, std::uint32_t h, std::uint32_t kbps,
                                 std::uint32_t fps) -> Result<std::unique_ptr<encode::VideoEncoder>> {
      if (fail_creation_) return fail(Error("sin memoria").context("no se pudo crear el encoder openh264"));
      const auto index = static_cast<std::uint32_t>(encoders_.created.size());
      encoders_.created.push_back({w, h, kbps, fps});
      return std::unique_ptr<encode::VideoEncoder>(std::make_unique<FakeEncoder>(encoders_, index));
    };
    seams_.sleeper = sleeper_;
    seams_.wall_clock = &wall_clock_;
    log::set_filter(*log::Filter::parse("quelto_agent=debug"));
  }
  ~VideoLoopTest() override { log::set_filter(log::Filter::default_filter()); }

  void add_output(std::string display_id) {
    outputs_.push_back(VideoOutput{display_id, std::make_shared<FakeWriter>(display_id, written_, failing_writes_), 30});
  }

  void send(VideoCommand c) { ASSERT_TRUE(queue_.sender.try_send(std::move(c))); }

  // Sends Stop after the given number of sleeps.
  void stop_after(std::size_t sleeps, std::function<void(std::size_t)> also = {}) {
    sleeper_->between_rounds = [this, sleeps, also](std::size_t i) {
      if (also) also(i);
      if (i + 1 == sleeps) send({VideoCommand::Stop{}});
    };
  }

  Status run(std::unique_ptr<capture::CaptureSource> source) {
    std::optional<Status> result;
    asio::co_spawn(io_, run_video_loop(outputs_, std::move(source), std::move(queue_.receiver), stats_, seams_),
                   [&](std::exception_ptr e, Status s) {
                     if (e) std::rethrow_exception(e);
                     result = std::move(s);
                   });
    io_.run();
    return result.value();
  }

  std::vector<std::uint32_t> encoder_bitrates(std::uint32_t index) { return encoders_.bitrates[index]; }

  asio::io_context io_;
  VideoCommandQueue queue_;
  std::shared_ptr<FakeSleeper> sleeper_ = std::make_shared<FakeSleeper>();
  ManualWallClock wall_clock_{1'700'000'000'123};
  VideoLoopSeams seams_;
  std::vector<VideoOutput> outputs_;
  std::vector<Written> written_;
  std::set<std::size_t> failing_writes_;
  EncoderLog encoders_;
  bool fail_creation_ = false;
  std::shared_ptr<VideoStats> stats_ = std::make_shared<VideoStats>();
  log::CaptureSink logs_;
};

const log::Record* find_log(const std::vector<log::Record>& records, std::string_view message) {
  const auto it = std::ranges::find(records, message, &log::Record::message);
  return it == records.end() ? nullptr : &*it;
}

std::string field_of(const log::Record& r, std::string_view name) {
  const auto it = std::ranges::find(r.fields, name, &log::Field::name);
  return it == r.fields.end() ? "<none>" : it->value;
}

TEST_F(VideoLoopTest, OneDisplayStreamsAtFullRateUntilStopped) {
  add_output("sintetico_0");
  stop_after(3);
  ASSERT_TRUE(run(capture::synthetic_single_screen()).has_value());

  ASSERT_EQ(encoders_.created.size(), 1u);
  const auto& created = encoders_.created[0];
  EXPECT_EQ((std::array{created.width, created.height, created.kbps, created.fps}),
            (std::array<std::uint32_t, 4>{1280, 720, 4000, 30}));
  EXPECT_EQ(stats_->width, 1280u);
  EXPECT_EQ(stats_->height, 720u);
  EXPECT_FALSE(stats_->hardware);
  // Every synthetic frame changes, so every round sleeps a 30 fps period.
  EXPECT_EQ(sleeper_->slept, std::vector<microseconds>(3, microseconds(33'333)));

  ASSERT_EQ(written_.size(), 3u);
  EXPECT_EQ(written_[0].sample.data[4], 0x65);  // the first picture is the keyframe
  EXPECT_EQ(written_[0].sample.duration, microseconds(33'333));
  EXPECT_EQ(written_[0].sample.timestamp, microseconds(1'700'000'000'123'000));
  EXPECT_EQ(stats_->frames_sent, 3u);
  EXPECT_EQ(stats_->bytes_sent, 18u);

  const auto records = logs_.records();
  const log::Record* start = find_log(records, "empieza a transmitir");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->target, "quelto_agent::session::runner");  // the video task runs beside the runner
  EXPECT_EQ(field_of(*start, "monitores"), "1");
  EXPECT_EQ(field_of(*start, "presupuesto_kbps"), "4000");
  EXPECT_EQ(std::ranges::count(records, "primer cuadro enviado", &log::Record::message), 1);
  const log::Record* stop = find_log(records, "deja de transmitir");
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(field_of(*stop, "enviados"), "3");
}

TEST_F(VideoLoopTest, CommandsSplitTheBitrateAndRouteKeyframes) {
  add_output("sintetico_0");
  add_output("sintetico_1");
  stop_after(4, [this](std::size_t i) {
    if (i == 0) {
      // Several settings before one round: all applied before its capture, in one split.
      send({VideoCommand::SetBitrate{4000}});
      send({VideoCommand::FocusDisplay{"sintetico_1"}});
    }
    if (i == 1) send({VideoCommand::FocusDisplay{"nadie"}});
    if (i == 2) {
      send({VideoCommand::RequestKeyframe{"sintetico_1"}});
      send({VideoCommand::RequestKeyframe{}});
    }
  });
  ASSERT_TRUE(run(capture::synthetic_dual_screen()).has_value());

  ASSERT_EQ(encoders_.created.size(), 2u);
  EXPECT_EQ(encoders_.created[0].kbps, 5505u);  // focus on the first track at start
  EXPECT_EQ(encoders_.created[1].kbps, 2494u);
  EXPECT_EQ(encoders_.created[1].width, 1024u);
  EXPECT_EQ(encoder_bitrates(0), (std::vector<std::uint32_t>{1565, 2144}));
  EXPECT_EQ(encoder_bitrates(1), (std::vector<std::uint32_t>{2434, 1855}));
  EXPECT_EQ(encoders_.keyframe_requests[0], 1);
  EXPECT_EQ(encoders_.keyframe_requests[1], 2);
  const auto records = logs_.records();
  EXPECT_EQ(field_of(*find_log(records, "empieza a transmitir"), "presupuesto_kbps"), "8000");
  // Two displays, four rounds, each picture written to its own track.
  ASSERT_EQ(written_.size(), 8u);
  EXPECT_EQ(written_[0].display, "sintetico_0");
  EXPECT_EQ(written_[1].display, "sintetico_1");
}

TEST_F(VideoLoopTest, ManySettingsNeverWaitAndTheLoopAppliesOnlyTheLatest) {
  add_output("sintetico_0");
  add_output("sintetico_1");
  // A thousand of each, sent through the awaiting path on an executor the loop does not
  // run on: they all complete before the loop's first round has even started.
  asio::io_context control;
  int accepted = 0;
  bool done = false;
  auto flood = [this, &accepted, &done]() -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < 1000; ++i) {
      // Named commands: GCC 12 destroys braced temporaries inside co_await twice.
      VideoCommand kbps{VideoCommand::SetBitrate{1000 + i}};
      VideoCommand fps{VideoCommand::SetFps{i % 2 == 0 ? 10U : 15U}};
      VideoCommand focus{VideoCommand::FocusDisplay{i % 2 == 0 ? "sintetico_0" : "sintetico_1"}};
      const bool took_kbps = co_await queue_.sender.send(std::move(kbps));
      const bool took_fps = co_await queue_.sender.send(std::move(fps));
      const bool took_focus = co_await queue_.sender.send(std::move(focus));
      accepted += int{took_kbps} + int{took_fps} + int{took_focus};
    }
    done = true;
  };
  asio::co_spawn(control, flood, asio::detached);
  control.poll();
  if (!done) {  // a sender stuck waiting for the loop: let it go before failing
    queue_.receiver = make_video_command_queue(io_.get_executor()).receiver;
    control.poll();
    FAIL() << "the sender waited for the loop after " << accepted << " settings";
  }
  EXPECT_EQ(accepted, 3000);
  // The queue itself stays free for what must not be lost.
  for (std::size_t i = 0; i < kVideoCommandCapacity; ++i) send({VideoCommand::RequestKeyframe{"sintetico_0"}});
  stop_after(2);
  ASSERT_TRUE(run(capture::synthetic_dual_screen()).has_value());

  // One split, with the last total (1999) and the last focus (sintetico_1), before the
  // first capture; the last SetFps (15) paces the rounds.
  EXPECT_EQ(encoder_bitrates(0), (std::vector<std::uint32_t>{820}));
  EXPECT_EQ(encoder_bitrates(1), (std::vector<std::uint32_t>{1178}));
  EXPECT_EQ(encoders_.keyframe_requests[0], 8);
  EXPECT_EQ(sleeper_->slept, std::vector<microseconds>(2, microseconds(66'666)));
}

TEST_F(VideoLoopTest, RateFallsWhileNothingChangesAndReturnsAtOnce) {
  add_output("a");
  auto source = std::make_unique<ScriptedSource>(std::vector{display("a", 640, 480)});
  source->script.push_back(true);
  for (int i = 0; i < 30 + 15 + 7 + 3 + 2; ++i) source->script.push_back(false);
  source->script.push_back(true);
  stop_after(59);
  ASSERT_TRUE(run(std::move(source)).has_value());

  // The change, then 29 idle rounds at 30 fps; the 30th idle round already sleeps at 15.
  std::vector<microseconds> want(30, microseconds(33'333));
  want.insert(want.end(), 15, microseconds(66'666));
  want.insert(want.end(), 7, microseconds(142'857));
  want.insert(want.end(), 3, microseconds(333'333));
  want.insert(want.end(), 3, microseconds(1'000'000));
  want.push_back(microseconds(33'333));
  EXPECT_EQ(sleeper_->slept, want);
  EXPECT_EQ(written_.size(), 2u);  // unchanged pictures cost no sample
}

TEST_F(VideoLoopTest, SetFpsResetsTheGovernorWithItsMaximumHeldToRange) {
  struct Case {
    std::uint32_t fps;
    microseconds changed_period;
  };
  for (const Case c : {Case{0, microseconds(1'000'000)}, Case{60, microseconds(33'333)}, Case{15, microseconds(66'666)}}) {
    queue_ = make_video_command_queue(io_.get_executor());
    io_.restart();
    sleeper_->slept.clear();
    outputs_.clear();
    add_output("a");
    auto source = std::make_unique<ScriptedSource>(std::vector{display("a", 640, 480)});
    source->script = {true, false, true};
    stop_after(3, [this, c](std::size_t i) {
      if (i == 0) send({VideoCommand::SetFps{c.fps}});
    });
    ASSERT_TRUE(run(std::move(source)).has_value());
    // Unchanged right after the reset: still at 1 fps; the next change runs at the maximum.
    EXPECT_EQ(sleeper_->slept, (std::vector<microseconds>{microseconds(33'333), microseconds(1'000'000), c.changed_period}))
        << "SetFps " << c.fps;
  }
}

TEST_F(VideoLoopTest, CaptureFailuresAreToleratedUpToTheLimit) {
  add_output("a");
  auto source = std::make_unique<ScriptedSource>(std::vector{display("a", 640, 480)});
  for (int i = 0; i < 10; ++i) source->script.push_back(fail("pantalla bloqueada"));
  source->script.push_back(true);  // a picture restarts the streak
  for (int i = 0; i < 15; ++i) source->script.push_back(fail(Error("acceso denegado").context("duplicando la salida")));
  const Status result = run(std::move(source));

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "la captura falló 15 veces seguidas: duplicando la salida");
  std::vector<microseconds> want(10, microseconds(200'000));
  want.push_back(microseconds(33'333));
  want.insert(want.end(), 14, microseconds(200'000));  // the 15th failure ends the loop without a wait
  EXPECT_EQ(sleeper_->slept, want);

  const auto records = logs_.records();
  const auto warnings = std::ranges::count(records, "falló la captura", &log::Record::message);
  EXPECT_EQ(warnings, 2);  // the first failure of each streak
  const log::Record* gave_up = find_log(records, "la captura no funciona; se abandona el video");
  ASSERT_NE(gave_up, nullptr);
  EXPECT_EQ(gave_up->level, log::Level::error);
  EXPECT_EQ(field_of(*gave_up, "intentos"), "15");
  EXPECT_EQ(field_of(*gave_up, "error"), "duplicando la salida: acceso denegado");
}

TEST_F(VideoLoopTest, AFailedWriteLosesOnlyThatFrame) {
  add_output("a");
  failing_writes_ = {0, 2};
  stop_after(4);
  ASSERT_TRUE(run(std::make_unique<ScriptedSource>(std::vector{display("a", 640, 480)})).has_value());
  EXPECT_EQ(written_.size(), 2u);
  EXPECT_EQ(stats_->frames_dropped, 2u);
  EXPECT_EQ(stats_->frames_sent, 2u);
  const auto records = logs_.records();
  const log::Record* dropped = find_log(records, "cuadro descartado");
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->level, log::Level::debug);
  EXPECT_EQ(field_of(*dropped, "error"), "mandando el cuadro: el track está cerrado");
  EXPECT_EQ(std::ranges::count(records, "primer cuadro enviado", &log::Record::message), 1);
  // The notice of the first success comes after the first failure.
  EXPECT_LT(std::ranges::find(records, "cuadro descartado", &log::Record::message) - records.begin(),
            std::ranges::find(records, "primer cuadro enviado", &log::Record::message) - records.begin());
}

TEST_F(VideoLoopTest, ClosedQueueEndsTheLoopLikeStop) {
  add_output("a");
  sleeper_->between_rounds = [this](std::size_t i) {
    if (i == 1) queue_.sender = make_video_command_queue(io_.get_executor()).sender;  // the session let go
  };
  ASSERT_TRUE(run(std::make_unique<ScriptedSource>(std::vector{display("a", 640, 480)})).has_value());
  EXPECT_EQ(sleeper_->slept.size(), 2u);
  EXPECT_TRUE(logs_.contains("deja de transmitir"));
}

TEST_F(VideoLoopTest, StartFailuresEndTheLoopWithTheirError) {
  EXPECT_EQ(run(capture::synthetic_single_screen()).error().to_string(), "no hay ningún track de video");

  queue_ = make_video_command_queue(io_.get_executor());
  io_.restart();
  add_output("sintetico_1");
  EXPECT_EQ(run(capture::synthetic_single_screen()).error().to_string(), "no existe el monitor sintetico_1");

  queue_ = make_video_command_queue(io_.get_executor());
  io_.restart();
  outputs_.clear();
  add_output("sintetico_0");
  fail_creation_ = true;
  EXPECT_EQ(run(capture::synthetic_single_screen()).error().to_string(),
            "no se pudo crear el encoder openh264: sin memoria");
}

TEST_F(VideoLoopTest, EncoderErrorEndsTheLoop) {
  add_output("a");
  encoders_.encode_error = Error("openh264 EncodeFrame devolvió el código 4").context("codificando el cuadro");
  const Status result = run(std::make_unique<ScriptedSource>(std::vector{display("a", 640, 480)}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "codificando el cuadro: openh264 EncodeFrame devolvió el código 4");
}

TEST_F(VideoLoopTest, SendersFailOnceTheLoopHasEnded) {
  const VideoCommandSender sender = queue_.sender;
  add_output("a");
  stop_after(1);
  ASSERT_TRUE(run(std::make_unique<ScriptedSource>(std::vector{display("a", 640, 480)})).has_value());
  EXPECT_FALSE(sender.try_send({VideoCommand::SetFps{10}}));
  std::optional<bool> sent;
  asio::co_spawn(io_, sender.send({VideoCommand::SetFps{10}}), [&](std::exception_ptr, bool ok) { sent = ok; });
  io_.restart();
  io_.run();
  EXPECT_EQ(sent, false);
}

TEST_F(VideoLoopTest, TheRealEncoderStartsEachTrackWithAKeyframe) {
  seams_.make_encoder = h264_encoder_factory();
  add_output("sintetico_0");
  add_output("sintetico_1");
  stop_after(2);
  ASSERT_TRUE(run(capture::synthetic_dual_screen()).has_value());
  ASSERT_EQ(written_.size(), 4u);
  EXPECT_TRUE(encode::contains_keyframe(written_[0].sample.data));
  EXPECT_TRUE(encode::contains_keyframe(written_[1].sample.data));
  EXPECT_FALSE(encode::contains_keyframe(written_[2].sample.data));
  EXPECT_EQ(stats_->width, 1280u);
}

TEST(VideoTask, ReportsTheEndOfTheVideoOnlyOnAnError) {
  asio::io_context io;
  std::vector<std::string> notices;
  auto notify = [&](std::string text) -> asio::awaitable<void> {
    notices.push_back(std::move(text));
    co_return;
  };
  log::CaptureSink logs;
  auto queue = make_video_command_queue(io.get_executor());
  asio::co_spawn(io, video_task("sesion-1", notify, {}, capture::synthetic_single_screen(), std::move(queue.receiver),
                                std::make_shared<VideoStats>()),
                 asio::detached);
  io.run();
  EXPECT_EQ(notices, std::vector<std::string>{"no hay ningún track de video"});
  const auto records = logs.records();
  const log::Record* warned = find_log(records, "el lazo de video terminó");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(field_of(*warned, "session"), "sesion-1");
  EXPECT_EQ(field_of(*warned, "error"), "no hay ningún track de video");

  // A loop told to stop ends quietly.
  auto stopped = make_video_command_queue(io.get_executor());
  ASSERT_TRUE(stopped.sender.try_send({VideoCommand::Stop{}}));
  std::vector<VideoOutput> outputs = {{"sintetico_0", nullptr, 30}};
  asio::co_spawn(io, video_task("sesion-2", notify, outputs, capture::synthetic_single_screen(),
                                std::move(stopped.receiver), std::make_shared<VideoStats>()),
                 asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(notices.size(), 1u);
}

TEST(EncoderPictureSize, KeepsWhatFitsAndScalesTheRestToEvenSides) {
  struct Case {
    PictureSize display, encoder;
  };
  const Case cases[] = {
      {{3840, 2160}, {3840, 2160}}, {{2160, 3840}, {2160, 3840}}, {{1281, 721}, {1281, 721}},
      {{5120, 1440}, {3840, 1080}}, {{7680, 4320}, {3840, 2160}}, {{4096, 2160}, {3840, 2024}},
      {{4000, 4000}, {2160, 2160}}, {{3000, 5000}, {2160, 3600}}, {{10000, 3}, {3840, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_picture_size(c.display.width, c.display.height), c.encoder)
        << c.display.width << "x" << c.display.height;
  }
}

}  // namespace
}  // namespace quelto::agent::session
