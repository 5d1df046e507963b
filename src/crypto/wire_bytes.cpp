#include "crypto/wire_bytes.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "common/base64.hpp"

namespace quelto::crypto::detail {

Status read_fixed_bytes(const json::Node& node, std::string_view what, std::span<std::uint8_t> out) {
  if (!node.is_string()) return quelto::fail(json::invalid_type(node, "a Base64 string", what));
  const auto bytes = base64::decode(node.string());
  if (!bytes) return quelto::fail("base64 inválido");
  if (bytes->size() != out.size()) return quelto::fail(fmt::format("se esperaban {} bytes, llegaron {}", out.size(), bytes->size()));
  std::ranges::copy(*bytes, out.begin());
  return {};
}

}  // namespace quelto::crypto::detail
