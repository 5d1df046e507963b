#pragma once
// Seams for time and randomness, so that time-outs and random draws are testable.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>

namespace quelto {

// Wall-clock time in Unix milliseconds (never negative: a clock before 1970 reads 0).
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::int64_t now_unix_ms() const = 0;
};

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

class SystemWallClock final : public WallClock {
 public:
  std::int64_t now_unix_ms() const override;
};

class SystemMonotonicClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide instances used outside tests.
WallClock& system_wall_clock();
MonotonicClock& system_monotonic_clock();

// Clocks that move only when a test moves them.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(std::int64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}
  std::int64_t now_unix_ms() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    now_ = ms;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d.count();
  }

 private:
  mutable std::mutex mutex_;
  std::int64_t now_;
};

class ManualMonotonicClock final : public MonotonicClock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_{std::chrono::hours(1000)};
};

// A deterministic byte stream (splitmix64) for tests that need repeatable draws.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

}  // namespace quelto
