#pragma once
// The signaling envelope: one JSON object per WebSocket text message, in either
// direction. Written with its own members in a fixed order and the payload's object keys
// in ascending byte order; read strictly (exact names, no repeated member, bounded
// nesting), also from the array form that lists the eight members in order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace quelto::signaling {

inline constexpr std::uint16_t kProtocolVersion = 1;

// Levels of arrays and objects an envelope may hold, its own object or array included.
inline constexpr int kMaxEnvelopeDepth = 127;

struct Envelope {
  std::uint16_t v = kProtocolVersion;
  std::string t;
  std::string id;
  std::int64_t ts = 0;
  std::optional<std::string> re;
  std::optional<std::string> to;
  std::optional<std::string> from;  // set by the server on delivery; the agent never sets it
  json::Value d;

  // The envelope with `re` (or `to`) set to the text, replacing any earlier value; an
  // empty text is a present empty text. For chaining on a freshly built envelope.
  Envelope with_re(std::string_view text) &&;
  Envelope with_to(std::string_view text) &&;

  bool operator==(const Envelope&) const = default;
};

// A fresh envelope: current protocol version, the type, a new message id, then the
// current time; no `re`, `to` or `from`.
Envelope make_envelope(std::string type, json::Value payload);

// The compact text of the envelope: members in the order v, t, id, ts, re, to, from, d,
// absent optional members left out. Fails only on text that is not UTF-8.
Result<std::string> envelope_text(const Envelope& envelope);

// One incoming text message as an envelope, or the JSON reader's error.
Result<Envelope> parse_envelope(std::string_view text);

}  // namespace quelto::signaling
