// What one failed credential proof costs the service loop when the failed-attempt registry
// already holds many viewers: counting the failure and rewriting `lockout.json` (written,
// flushed to disk and renamed), as the loop does for every failure; and what the agent
// finds at its next start. The viewers are nine-digit IDs with one failure each, as a
// party registering fresh viewer IDs and failing one proof with each leaves them.
//
// Counters: file_bytes, the file after the last failure; entries, the viewers held after
// it; entries_at_start, the viewers the next start reads back (0 when the file is over
// the size the reader accepts and is forgotten).
//
// lockout/one_viewer_long_spellings: one viewer whose every request spells its device ID
// another way, blanks first, as long as a signaling message allows; each failure is
// counted under the key admission derives from that text.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quelto::crypto;

constexpr std::int64_t kT0 = 1'700'000'000'000;

// A folder on the same disk as the build, not a memory file system, so syncs cost what
// they cost on a real data directory.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (fs::current_path() / "bench-lockout-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string viewer(std::int64_t n) { return fmt::format("{}", 100'000'000 + n); }

// A registry file of `viewers` one-failure entries, a second apart.
void write_registry(const fs::path& dir, std::int64_t viewers) {
  std::string text = "{";
  text.reserve(static_cast<std::size_t>(viewers) * 52 + 2);
  for (std::int64_t i = 0; i < viewers; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(R"("{}":{{"fallos":1,"ultimo_ms":{}}})", viewer(i), kT0 + i * 1000);
  }
  text += '}';
  std::ofstream(dir / kLockoutFileName, std::ios::binary | std::ios::trunc) << text;
}

void report(benchmark::State& state, const fs::path& dir, const LockoutRegistry& registry) {
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir / kLockoutFileName));
  state.counters["entries"] = static_cast<double>(registry.entries.size());
  state.counters["entries_at_start"] = static_cast<double>(load_lockout_registry(dir, kT0).entries.size());
}

// Steady state: every iteration is one more fresh viewer's failure, counted and saved.
void BM_FailureOnTheLoop(benchmark::State& state) {
  const std::int64_t viewers = state.range(0);
  BenchDir dir;
  write_registry(dir.path(), viewers);
  LockoutRegistry registry = load_lockout_registry(dir.path(), kT0 + viewers * 1000);
  if (static_cast<std::int64_t>(registry.entries.size()) != viewers) state.SkipWithError("the file did not load");
  std::int64_t next = viewers;
  for (auto _ : state) {
    const std::int64_t now = kT0 + next * 1000;
    record_failed_attempt(registry, viewer(next++), now);
    if (!save_lockout_registry(registry)) state.SkipWithError("save failed");
  }
  report(state, dir.path(), registry);
}

// The first failure after a start that read a large file.
void BM_FirstFailureAfterStart(benchmark::State& state) {
  const std::int64_t viewers = state.range(0);
  BenchDir dir;
  write_registry(dir.path(), viewers);
  const std::string original = [&] {
    std::ifstream in(dir.path() / kLockoutFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  LockoutRegistry registry;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(dir.path() / kLockoutFileName, std::ios::binary | std::ios::trunc) << original;
    registry = load_lockout_registry(dir.path(), kT0 + viewers * 1000);
    state.ResumeTiming();
    record_failed_attempt(registry, viewer(viewers), kT0 + viewers * 1000);
    if (!save_lockout_registry(registry)) state.SkipWithError("save failed");
  }
  report(state, dir.path(), registry);
}

// Reading the file at start.
void BM_LoadAtStart(benchmark::State& state) {
  const std::int64_t viewers = state.range(0);
  BenchDir dir;
  write_registry(dir.path(), viewers);
  std::size_t loaded = 0;
  for (auto _ : state) loaded = load_lockout_registry(dir.path(), kT0 + viewers * 1000).entries.size();
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir.path() / kLockoutFileName));
  state.counters["entries_at_start"] = static_cast<double>(loaded);
}

void BM_OneViewerLongSpellings(benchmark::State& state) {
  BenchDir dir;
  LockoutRegistry registry = load_lockout_registry(dir.path(), kT0);
  std::size_t blanks = 56'000;
  for (auto _ : state) {
    const auto key = viewer_key(std::string(blanks++, ' ') + "123456789");
    if (!key) state.SkipWithError("no device ID");
    record_failed_attempt(registry, *key, kT0);
    if (!save_lockout_registry(registry)) state.SkipWithError("save failed");
  }
  report(state, dir.path(), registry);
}

BENCHMARK(BM_FailureOnTheLoop)->Name("lockout/failure_on_loop")->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailureOnTheLoop)
    ->Name("lockout/failure_on_loop")
    ->Arg(1'000'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFailureAfterStart)
    ->Name("lockout/first_failure_after_start")
    ->Arg(50'000)
    ->Arg(1'000'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneViewerLongSpellings)
    ->Name("lockout/one_viewer_long_spellings")
    ->Iterations(1'201)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAtStart)
    ->Name("lockout/load_at_start")
    ->Arg(50'000)
    ->Arg(1'000'000)
    ->Arg(1'400'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
