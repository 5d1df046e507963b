// The time of one Argon2id derivation at the two cost sets: the credential costs, paid
// at every start, rotation, code issue and unattended change (and by the viewer for
// every proof), and the trust-token costs, paid at every accepted authentication.

#include <benchmark/benchmark.h>

#include "crypto/verifier.hpp"

namespace {

using quelto::crypto::KdfParams;

void derive(benchmark::State& state, KdfParams params) {
  const auto salt = quelto::crypto::random_salt();
  const std::string credential = quelto::crypto::generate_session_password();
  for (auto _ : state) {
    auto hash = quelto::crypto::derive_key(credential, salt, params);
    if (!hash) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(hash);
  }
}

void BM_DeriveCredential(benchmark::State& state) { derive(state, quelto::crypto::kCredentialKdfParams); }
void BM_DeriveTrustToken(benchmark::State& state) { derive(state, quelto::crypto::kTrustTokenKdfParams); }

BENCHMARK(BM_DeriveCredential)->Name("argon2id/m65536_t3_p1")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveTrustToken)->Name("argon2id/m8_t1_p1")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
