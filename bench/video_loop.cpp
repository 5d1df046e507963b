// One round of the video loop (capture, conversion, encoding, a write to a null track)
// for the one- and two-display synthetic layouts. The loop's own pacing sleep is where
// each round ends; the first round (encoder start-up and keyframe) is left out.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/capture/sintetico.hpp"
#include "agent/session/video_loop.hpp"

namespace {

namespace asio = boost::asio;
using namespace quelto::agent;

class NullWriter final : public session::SampleWriter {
 public:
  asio::awaitable<quelto::Status> write_sample(session::VideoSample) override { co_return quelto::Status{}; }
};

// Ends one benchmark iteration per round instead of sleeping.
class RoundCounter final : public session::Sleeper {
 public:
  RoundCounter(benchmark::State& state, session::VideoCommandSender stop) : state_(state), stop_(std::move(stop)) {}
  asio::awaitable<void> sleep_for(std::chrono::microseconds) override {
    if (!state_.KeepRunning()) stop_.try_send({session::VideoCommand::Stop{}});
    co_return;
  }

 private:
  benchmark::State& state_;
  session::VideoCommandSender stop_;
};

void run_rounds(benchmark::State& state, std::unique_ptr<capture::CaptureSource> source) {
  asio::io_context io;
  auto queue = session::make_video_command_queue(io.get_executor());
  std::vector<session::VideoOutput> outputs;
  const auto displays = source->displays().value();
  for (const auto& d : displays) outputs.push_back({d.id, std::make_shared<NullWriter>(), 30});
  session::VideoLoopSeams seams;
  seams.sleeper = std::make_shared<RoundCounter>(state, queue.sender);
  auto stats = std::make_shared<session::VideoStats>();
  asio::co_spawn(io,
                 session::run_video_loop(outputs, std::move(source), std::move(queue.receiver), stats, std::move(seams)),
                 asio::detached);
  io.run();
  state.counters["bytes_per_round"] =
      static_cast<double>(stats->bytes_sent) / static_cast<double>(std::max<std::uint32_t>(stats->frames_sent, 1)) *
      static_cast<double>(outputs.size());
}

void BM_Round_OneDisplay(benchmark::State& state) { run_rounds(state, capture::synthetic_single_screen()); }
void BM_Round_TwoDisplays(benchmark::State& state) { run_rounds(state, capture::synthetic_dual_screen()); }

}  // namespace

BENCHMARK(BM_Round_OneDisplay)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Round_TwoDisplays)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
