#pragma once
// Fixed-length byte fields of the session-security JSON messages: padded standard Base64,
// decoded strictly.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace quelto::crypto::detail {

// Decodes the string node into `out`: "base64 inválido" when the text does not decode,
// "se esperaban {} bytes, llegaron {}" when its length differs from out.size().
Status read_fixed_bytes(const json::Node& node, std::string_view what, std::span<std::uint8_t> out);

// The text of the whole message as one JSON value, white space allowed around it.
inline std::string_view message_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quelto::crypto::detail
