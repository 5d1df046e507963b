#pragma once
// What the bulk services hand the session to send: a message type with its payload (the
// session wraps it in the data-channel envelope and seals it), optionally followed by raw
// bytes, which makes it a binary message (`file.chunk`, `tunnel.data`).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace quelto::agent::session {

struct BulkMessage {
  std::string type;
  json::Value payload;
};

struct BulkItem {
  BulkMessage header;
  std::optional<std::vector<std::uint8_t>> bytes;  // set: a binary message (possibly empty)

  static BulkItem message(BulkMessage m) { return BulkItem{std::move(m), std::nullopt}; }
  static BulkItem binary(BulkMessage header, std::vector<std::uint8_t> bytes) {
    return BulkItem{std::move(header), std::move(bytes)};
  }
  bool is_binary() const { return bytes.has_value(); }
};

}  // namespace quelto::agent::session
