#pragma once
// Fixed keys and bytes for the targets that run a key exchange, so that every run of an
// input is the same exchange and a seed can carry a valid answer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/identity.hpp"

namespace quelto::fuzz {

// The identity whose seed is 32 times `fill`.
inline crypto::DeviceIdentity identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *crypto::DeviceIdentity::from_seed(seed);
}

// `n` bytes counting up from `from` (wrapping), for a scripted random source.
inline std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

}  // namespace quelto::fuzz
