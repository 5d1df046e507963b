// The time of one Argon2id derivation at the two cost sets: the credential costs, paid
// at every start, rotation, code issue and unattended change (and by the viewer for
// every proof), and the trust-token costs, paid at every accepted authentication.
//
// `derive_key` computes one lane with libsodium and several with the reference library
// (libargon2), on the calling thread. The "library/" rows time both libraries alone
// (arguments m, t, p and, for libargon2, its thread count): on one lane at both cost sets,
// the figures behind that split, and with a thread per lane, what the threads that
// `derive_key` does not use would save.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "crypto/verifier.hpp"

namespace {

using quelto::crypto::KdfParams;

struct Input {
  std::array<std::uint8_t, quelto::crypto::kSaltBytes> salt = quelto::crypto::random_salt();
  std::string credential = quelto::crypto::generate_session_password();
};

void derive(benchmark::State& state, KdfParams params) {
  const Input in;
  for (auto _ : state) {
    auto hash = quelto::crypto::derive_key(in.credential, in.salt, params);
    if (!hash) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(hash);
  }
}

void BM_DeriveCredential(benchmark::State& state) { derive(state, quelto::crypto::kCredentialKdfParams); }
void BM_DeriveTrustToken(benchmark::State& state) { derive(state, quelto::crypto::kTrustTokenKdfParams); }
void BM_DeriveLanes(benchmark::State& state) {
  KdfParams params = quelto::crypto::kCredentialKdfParams;
  params.p_cost = static_cast<std::uint32_t>(state.range(0));
  derive(state, params);
}

KdfParams costs_of(const benchmark::State& state) {
  // m, t, p
  return {static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
          static_cast<std::uint32_t>(state.range(2))};
}

void BM_Libsodium(benchmark::State& state) {
  const Input in;
  const KdfParams p = costs_of(state);
  std::array<std::uint8_t, quelto::crypto::kHashBytes> out{};
  for (auto _ : state) {
    if (crypto_pwhash(out.data(), out.size(), in.credential.data(), in.credential.size(), in.salt.data(), p.t_cost,
                      std::size_t{p.m_cost} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("derivation failed");
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_Libargon2(benchmark::State& state) {
  const Input in;
  const KdfParams p = costs_of(state);
  const auto threads = static_cast<std::uint32_t>(state.range(3));
  std::array<std::uint8_t, quelto::crypto::kHashBytes> out{};
  for (auto _ : state) {
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.credential.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(in.credential.size());
    ctx.salt = const_cast<std::uint8_t*>(in.salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(in.salt.size());
    ctx.t_cost = p.t_cost;
    ctx.m_cost = p.m_cost;
    ctx.lanes = p.p_cost;
    ctx.threads = threads;
    ctx.version = ARGON2_VERSION_13;
    if (argon2id_ctx(&ctx) != ARGON2_OK) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_DeriveCredential)->Name("argon2id/m65536_t3_p1")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveLanes)->Name("argon2id/m65536_t3_p")->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveTrustToken)->Name("argon2id/m8_t1_p1")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libsodium)->Name("library/libsodium")->Args({65536, 3, 1})->Args({8, 1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libargon2)
    ->Name("library/libargon2")
    ->Args({65536, 3, 1, 1})
    ->Args({8, 1, 1, 1})
    ->Args({65536, 3, 2, 2})
    ->Args({65536, 3, 4, 4})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
