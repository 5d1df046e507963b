// Costs on the signaling path: writing and reading envelopes of typical sizes, and
// moving items through the bounded queue between tasks.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "signaling/envelope.hpp"
#include "signaling/messages.hpp"
#include "signaling/queue.hpp"
#include "signaling/util.hpp"

namespace {

using namespace quelto::signaling;

// An SDP offer of the size a session with three data channels and two video tracks sends.
std::string sample_sdp() {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  while (sdp.size() < 4000) sdp += "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1\r\n";
  return sdp;
}

Envelope sample_offer() { return offer_envelope({"s-0123456789", sample_sdp()}).with_to("123456789"); }

void BM_WriteOffer(benchmark::State& state) {
  const Envelope offer = sample_offer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = envelope_text(offer);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteOffer);

void BM_ParseOffer(benchmark::State& state) {
  const std::string text = *envelope_text(sample_offer());
  for (auto _ : state) {
    auto envelope = parse_envelope(text);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOffer);

void BM_ParsePing(benchmark::State& state) {
  const std::string text = *envelope_text(make_envelope("ping", quelto::json::Value::object({{"seq", 12}})));
  for (auto _ : state) {
    auto envelope = parse_envelope(text);
    benchmark::DoNotOptimize(envelope);
  }
}
BENCHMARK(BM_ParsePing);

// Every message id draws on a throw-away Ed25519 key pair.
void BM_MessageId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(message_id());
}
BENCHMARK(BM_MessageId);

// One coroutine sends `range(0)` envelopes through a queue of 32; the receiver polls.
void BM_QueueRoundTrip(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    boost::asio::io_context io;
    auto [sender, receiver] = make_queue<Envelope>(io.get_executor(), 32);
    boost::asio::co_spawn(
        io,
        [](QueueSender<Envelope> tx, int n) -> boost::asio::awaitable<void> {
          const Envelope sample = make_envelope("ice_candidate", nullptr);
          for (int i = 0; i < n; ++i) {
            Envelope e = sample;
            co_await tx.send(std::move(e));
          }
        }(std::move(sender), count),
        boost::asio::detached);
    int received = 0;
    while (received < count) {
      io.poll();
      while (receiver.try_receive().state == QueueReceiver<Envelope>::Poll::item) ++received;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_QueueRoundTrip)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
