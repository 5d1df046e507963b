// H.264 encoding of moving synthetic frames (conversion included): frames per second
// and the time of one frame, at 1280 x 720 and 1920 x 1080, 4000 kbps.

#include <benchmark/benchmark.h>

#include "agent/capture/sintetico.hpp"
#include "agent/encode/openh264.hpp"

namespace {

using quelto::agent::capture::CaptureDisplay;
using quelto::agent::capture::CapturedFrame;
using quelto::agent::capture::SyntheticSource;

std::vector<CapturedFrame> moving_frames(std::uint32_t width, std::uint32_t height) {
  SyntheticSource source({CaptureDisplay{"bench", "Pantalla", width, height, 0, 0, 1.0F, true}});
  std::vector<CapturedFrame> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(*source.capture().value());
  return frames;
}

void BM_Encode(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto frames = moving_frames(width, height);
  auto encoder = quelto::agent::encode::H264Encoder::create(width, height, 4000, 30).value();
  std::size_t i = 0, bytes = 0, skipped = 0;
  for (auto _ : state) {
    auto encoded = encoder->encode(frames[i++ % frames.size()]);
    if (!encoded) {
      state.SkipWithError(encoded.error().to_string().c_str());
      break;
    }
    if (*encoded) {
      bytes += (*encoded)->data.size();
    } else {
      ++skipped;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["skipped"] = static_cast<double>(skipped);
}

}  // namespace

BENCHMARK(BM_Encode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
