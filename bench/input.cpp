// Time from a received input frame to the injector's SendInput call: opening the sealed
// frame with the input channel's cipher, reading the batch, choosing its display and
// turning its events into input records (goal: a median under 50 µs on one core).
//
// Each iteration is one frame, sealed beforehand outside the timed part; the per-frame
// times give the median and the 99th percentile printed as counters (microseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "agent/input/batch.hpp"
#include "agent/input/windows.hpp"
#include "crypto/frame.hpp"
#include "crypto/session_keys.hpp"

namespace {

using namespace quelto;

// Windows' side of SendInput is not ours to measure: accept everything at once.
class AcceptingInput final : public platform::InputSystem {
 public:
  platform::VirtualScreen virtual_screen() override { return {0, 0, 2304, 720}; }
  std::uint32_t send_input(std::span<const platform::InputRecord> records) override {
    benchmark::DoNotOptimize(records.data());
    return static_cast<std::uint32_t>(records.size());
  }
};

struct Display {
  std::string id;
  std::int32_t x;
  std::int32_t y;
  std::uint32_t width;
  std::uint32_t height;
};

const std::vector<Display> kDisplays{{"sintetico_0", 0, 0, 1280, 720}, {"sintetico_1", 1280, 80, 1024, 640}};

const std::string kMove =
    R"({"monitor":"sintetico_1","t0":1700000000000,"events":[{"k":"mouse_move","t_off":0,"x":0.51234,"y":0.2467}]})";
const std::string kMixed = R"({"monitor":"sintetico_0","t0":1700000000000,"events":[)"
                           R"({"k":"mouse_move","t_off":0,"x":0.5,"y":0.5},)"
                           R"({"k":"mouse_move","t_off":4,"x":0.501,"y":0.502},)"
                           R"({"k":"mouse_button","t_off":6,"button":"left","pressed":true},)"
                           R"({"k":"mouse_button","t_off":9,"button":"left","pressed":false},)"
                           R"({"k":"mouse_scroll","t_off":12,"dx":0,"dy":-1},)"
                           R"({"k":"key","t_off":15,"code":"ShiftLeft","pressed":true},)"
                           R"({"k":"key","t_off":16,"code":"KeyA","pressed":true},)"
                           R"({"k":"key","t_off":18,"code":"KeyA","pressed":false}]})";
const std::string kText =
    R"({"monitor":"sintetico_0","t0":1700000000000,"events":[{"k":"text","t_off":0,"text":"Buenos días, ¿cómo está usted?"}]})";

void frame_to_injector(benchmark::State& state, const std::string& frame) {
  AcceptingInput input;
  platform::SimulatedSessionControl control;
  agent::input::WindowsInjector injector(input, control);
  static constexpr std::array<std::uint8_t, 32> kRoot{7};
  crypto::DirectionState viewer_send{crypto::Direction::viewer_to_host, kRoot, crypto::ChannelKind::input};
  crypto::DirectionState host_receive{crypto::Direction::viewer_to_host, kRoot, crypto::ChannelKind::input};

  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto sealed = crypto::seal_frame(viewer_send, crypto::PayloadKind::json, frame);
    if (!sealed) {
      state.SkipWithError("no se pudo sellar el frame");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    auto opened = crypto::open_frame(host_receive, *sealed);
    const bool applied = opened && agent::input::apply_input_batch(opened->payload, kDisplays, injector);
    const auto end = std::chrono::steady_clock::now();
    if (!applied) {
      state.SkipWithError("el frame no llegó al inyector");
      break;
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    if (micros.size() < micros.capacity()) micros.push_back(seconds * 1e6);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

BENCHMARK_CAPTURE(frame_to_injector, one_move, kMove)->UseManualTime();
BENCHMARK_CAPTURE(frame_to_injector, eight_mixed_events, kMixed)->UseManualTime();
BENCHMARK_CAPTURE(frame_to_injector, thirty_character_text, kText)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
