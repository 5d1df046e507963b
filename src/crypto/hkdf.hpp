#pragma once
// HKDF over SHA-256 (RFC 5869), the one key-derivation function of the session keys, the
// key exchange and the credential proof's binding.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/secure_bytes.hpp"

namespace quelto::crypto {

// PRK = HMAC-SHA256(salt, input key material).
SecretArray<32> hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);

// Fills `out` (at most 255 × 32 bytes) with HKDF-Expand(prk, info).
void hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quelto::crypto
