#pragma once
// The system random source. A failure of the generator stops the process: nothing may
// go on with predictable keys.

#include <cstdint>
#include <span>

#include "common/clock.hpp"

namespace quelto::platform {

void fill_system_random(std::span<std::uint8_t> out);

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override { fill_system_random(out); }
};

RandomSource& system_random();

}  // namespace quelto::platform
