// The WebRTC link against an aiortc viewer (another process) over loopback: the time from
// the first offer until all three channels are open on both sides, and bulk throughput
// each way in 16 KiB messages. aiortc, in Python, is the slower side of the pair.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "../tests/integration/rtc/interop.hpp"

namespace {

using namespace quelto::agent::rtc;
using namespace quelto::agent::rtc::interop;
namespace asio = boost::asio;

constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kTotal = std::size_t{32} << 20;
constexpr std::size_t kMessages = kTotal / kChunk;

std::string viewer_script() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/integration/rtc/viewer.py").string();
}

PeerFactory& factory() {
  static const auto instance = make_webrtc_factory({.loopback_only = true});
  return *instance;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FirstOfferToChannelsOpen(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    Session session(io, factory(), viewer_script());
    run_scenario(io, [&]() -> asio::awaitable<void> { co_await session.connect(); });
    state.SetIterationTime(std::chrono::duration<double>(session.opened_at - session.offered_at).count());
    run_scenario(io, [&]() -> asio::awaitable<void> { co_await session.close(); });
  }
}

// One session for all iterations of a direction; each iteration moves kTotal bytes.
void bulk(benchmark::State& state, bool agent_sends) {
  asio::io_context io;
  Session session(io, factory(), viewer_script());
  session.record.keep_messages = false;
  run_scenario(io, [&]() -> asio::awaitable<void> { co_await session.connect(); });
  const std::vector<std::uint8_t> chunk = pattern(0, kChunk);
  for (auto _ : state) {
    double elapsed = 0;
    run_scenario(io, [&]() -> asio::awaitable<void> {
      if (agent_sends) {
        session.viewer.send({{"t", "count"}, {"label", "quelto/bulk"}, {"messages", kMessages}});
        co_await session.viewer.next("counting");
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kMessages; ++i) {
          auto sent = co_await session.link->send(ChannelKind::bulk, chunk);
          require(sent.has_value(), "send failed");
        }
        co_await session.viewer.next("counted", std::chrono::seconds(120));
        elapsed = seconds_since(start);
      } else {
        const std::uint64_t before = session.record.bytes[static_cast<std::size_t>(ChannelKind::bulk)];
        const auto start = std::chrono::steady_clock::now();
        session.viewer.send({{"t", "send_bulk"}, {"label", "quelto/bulk"}, {"total", kTotal}, {"chunk", kChunk}});
        const bool all = co_await wait_until(
            [&] { return session.record.bytes[static_cast<std::size_t>(ChannelKind::bulk)] - before >= kTotal; },
            std::chrono::seconds(120));
        require(all, "the viewer's bytes did not all arrive");
        elapsed = seconds_since(start);
      }
    });
    state.SetIterationTime(elapsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  run_scenario(io, [&]() -> asio::awaitable<void> { co_await session.close(); });
}

void BM_BulkAgentToViewer(benchmark::State& state) { bulk(state, true); }
void BM_BulkViewerToAgent(benchmark::State& state) { bulk(state, false); }

BENCHMARK(BM_FirstOfferToChannelsOpen)->Name("rtc/first_offer_to_channels_open")->UseManualTime()->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkAgentToViewer)->Name("rtc/bulk_agent_to_viewer_16KiB")->UseManualTime()->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkViewerToAgent)->Name("rtc/bulk_viewer_to_agent_16KiB")->UseManualTime()->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
