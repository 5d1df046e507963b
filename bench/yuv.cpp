// BGRA to I420 at 1920 x 1080 on one core: our exact conversion beside libyuv's
// ARGBToI420 (same frame, its chroma is rounded differently) as the reference ceiling.

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <random>

#include "agent/encode/yuv.hpp"

namespace {

using quelto::agent::encode::BgraPicture;
using quelto::agent::encode::I420Buffer;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(std::size_t{kWidth} * kHeight * 4);
    std::mt19937 rng(1);
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    return p;
  }();
  return pixels;
}

void set_frame_counters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame().size()));
}

void BM_Exact_1080p_IntoReusedBuffer(benchmark::State& state) {
  I420Buffer out;
  for (auto _ : state) {
    quelto::agent::encode::bgra_to_i420(BgraPicture{frame(), kWidth, kHeight, 0}, out);
    benchmark::DoNotOptimize(out.y_plane.data());
    benchmark::ClobberMemory();
  }
  set_frame_counters(state);
}

void BM_Exact_1080p_FreshBuffer(benchmark::State& state) {
  for (auto _ : state) {
    I420Buffer out = quelto::agent::encode::bgra_to_i420(BgraPicture{frame(), kWidth, kHeight, 0});
    benchmark::DoNotOptimize(out.y_plane.data());
  }
  set_frame_counters(state);
}

void BM_Libyuv_ARGBToI420_1080p(benchmark::State& state) {
  I420Buffer out;
  quelto::agent::encode::bgra_to_i420(BgraPicture{frame(), kWidth, kHeight, 0}, out);  // same plane sizes
  const int cw = static_cast<int>(out.chroma_width());
  for (auto _ : state) {
    libyuv::ARGBToI420(frame().data(), kWidth * 4, out.y_plane.data(), kWidth, out.u_plane.data(), cw,
                       out.v_plane.data(), cw, kWidth, kHeight);
    benchmark::DoNotOptimize(out.y_plane.data());
    benchmark::ClobberMemory();
  }
  set_frame_counters(state);
}

}  // namespace

BENCHMARK(BM_Exact_1080p_IntoReusedBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Exact_1080p_FreshBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libyuv_ARGBToI420_1080p)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
