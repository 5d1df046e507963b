// Sealed-frame throughput on one core, beside the raw ChaCha20-Poly1305 speed of the same
// library (OpenSSL EVP, context keyed once, one nonce per message) on the same machine.
// The summary at the end gives each frame operation as a share of the raw speed.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/frame.hpp"
#include "crypto/session_keys.hpp"

namespace {

using quelto::crypto::ChannelKind;
using quelto::crypto::Direction;
using quelto::crypto::DirectionState;
using quelto::crypto::PayloadKind;

constexpr std::array<std::uint8_t, 32> kRootKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

DirectionState direction() { return DirectionState(Direction::host_to_viewer, kRootKey, ChannelKind::bulk); }

void set_throughput(benchmark::State& state, std::size_t payload) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload));
}

void BM_Seal(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  DirectionState send = direction();
  for (auto _ : state) {
    auto frame = quelto::crypto::seal_frame(send, PayloadKind::binary, payload);
    benchmark::DoNotOptimize(frame->data());
  }
  set_throughput(state, payload.size());
}

void BM_Open(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  // Frames must arrive in order: seal a run ahead of time and start the receiver over
  // at the run's first sequence number when it is used up.
  constexpr std::size_t kRun = 256;
  DirectionState send = direction();
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t i = 0; i < kRun; ++i) frames.push_back(*quelto::crypto::seal_frame(send, PayloadKind::binary, payload));
  DirectionState receive = direction();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == kRun) {
      quelto::crypto::set_position_for_testing(receive, 0, 0);
      next = 0;
    }
    auto opened = quelto::crypto::open_frame(receive, frames[next++]);
    benchmark::DoNotOptimize(opened->payload.data());
  }
  set_throughput(state, payload.size());
}

// The same cipher with nothing around it: the frame's 13-byte associated data and kind
// byte, into a buffer allocated once.
void BM_RawChaCha20Poly1305(benchmark::State& state, bool encrypt) {
  const std::size_t n = static_cast<std::size_t>(state.range(0)) + 1;
  std::vector<std::uint8_t> in(n, 0x5a), out(n);
  std::uint8_t aad[13] = {1}, nonce[12] = {}, tag[16] = {};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, cipher, kRootKey.data(), nullptr, 1, nullptr);
  if (!encrypt) {
    // A valid message to open again and again under the same nonce.
    int len = 0;
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 1, nullptr);
    EVP_CipherUpdate(ctx, nullptr, &len, aad, sizeof aad);
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n));
    std::uint8_t end[1];
    EVP_CipherFinal_ex(ctx, end, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    in.swap(out);
  }
  for (auto _ : state) {
    int len = 0;
    std::uint8_t end[1];
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, encrypt ? 1 : 0, nullptr);
    EVP_CipherUpdate(ctx, nullptr, &len, aad, sizeof aad);
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n));
    if (encrypt) {
      EVP_CipherFinal_ex(ctx, end, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    } else {
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
      if (EVP_CipherFinal_ex(ctx, end, &len) != 1) state.SkipWithError("tag");
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_throughput(state, n - 1);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void BM_RawSeal(benchmark::State& state) { BM_RawChaCha20Poly1305(state, true); }
void BM_RawOpen(benchmark::State& state) { BM_RawChaCha20Poly1305(state, false); }

BENCHMARK(BM_Seal)->Arg(1024)->Arg(16384);
BENCHMARK(BM_RawSeal)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Open)->Arg(1024)->Arg(16384);
BENCHMARK(BM_RawOpen)->Arg(1024)->Arg(16384);

// Prints the usual table, then each frame operation's speed against the raw cipher's.
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) speed_[run.benchmark_name()] = it->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-8s %8s %14s %14s %8s\n", "payload", "op", "frames MB/s", "raw MB/s", "share");
    for (const char* size : {"1024", "16384"}) {
      for (const auto& [op, raw] : {std::pair{"Seal", "RawSeal"}, std::pair{"Open", "RawOpen"}}) {
        const double framed = speed_[std::string("BM_") + op + "/" + size];
        const double bare = speed_[std::string("BM_") + raw + "/" + size];
        if (framed > 0 && bare > 0)
          std::printf("%-8s %8s %14.0f %14.0f %7.1f%%\n", size, op, framed / 1e6, bare / 1e6, 100.0 * framed / bare);
      }
    }
  }

 private:
  std::map<std::string, double> speed_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
