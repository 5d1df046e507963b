#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding). Decoding is strict: padding present
// and canonical, no white space, no non-zero leftover bits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelto::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace quelto::base64
