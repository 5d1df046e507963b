#include "signaling/envelope.hpp"

#include <fmt/format.h>

#include <array>

#include "signaling/util.hpp"

namespace quelto::signaling {

Envelope Envelope::with_re(std::string_view text) && {
  re = std::string(text);
  return std::move(*this);
}

Envelope Envelope::with_to(std::string_view text) && {
  to = std::string(text);
  return std::move(*this);
}

Envelope make_envelope(std::string type, json::Value payload) {
  Envelope e;
  e.t = std::move(type);
  e.id = message_id();
  e.ts = unix_time_ms();
  e.d = std::move(payload);
  return e;
}

namespace {

// Appends `"key":` followed by the text as a JSON string.
Status append_string_member(std::string& out, std::string_view key, const std::string& text) {
  auto quoted = json::write(json::Value(text));
  if (!quoted) return fail(quoted.error());
  out.append(",\"").append(key).append("\":").append(*quoted);
  return {};
}

}  // namespace

Result<std::string> envelope_text(const Envelope& e) {
  auto payload = json::write(e.d);
  if (!payload) return fail(payload.error());
  std::string out;
  out.reserve(payload->size() + e.t.size() + e.id.size() + 96);
  out.append("{\"v\":").append(fmt::format_int(e.v).str());
  if (auto s = append_string_member(out, "t", e.t); !s) return fail(s.error());
  if (auto s = append_string_member(out, "id", e.id); !s) return fail(s.error());
  out.append(",\"ts\":").append(fmt::format_int(e.ts).str());
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> optionals{
      {{"re", &e.re}, {"to", &e.to}, {"from", &e.from}}};
  for (const auto& [key, value] : optionals) {
    if (!value->has_value()) continue;
    if (auto s = append_string_member(out, key, **value); !s) return fail(s.error());
  }
  out.append(",\"d\":").append(*payload).append("}");
  return out;
}

namespace {

constexpr std::array<std::string_view, 8> kFields = {"v", "t", "id", "ts", "re", "to", "from", "d"};
enum Field : std::size_t { kV, kT, kId, kTs, kRe, kTo, kFrom, kD };

}  // namespace

Result<Envelope> parse_envelope(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return fail(node.error());
  if (node->is_array() && node->size() != kFields.size())
    return fail(fmt::format("invalid length {}, expected {} elements", node->size(), kFields.size()));
  auto record = json::Record::read(*node, kFields);
  if (!record) return fail(record.error());

  Envelope e;
  auto v = record->integer<std::uint16_t>(kV);
  if (!v) return fail(v.error());
  e.v = *v;
  auto t = record->string(kT);
  if (!t) return fail(t.error());
  e.t = std::move(*t);
  auto id = record->string(kId);
  if (!id) return fail(id.error());
  e.id = std::move(*id);
  auto ts = record->integer<std::int64_t>(kTs);
  if (!ts) return fail(ts.error());
  e.ts = *ts;
  for (auto [field, target] : {std::pair{kRe, &e.re}, std::pair{kTo, &e.to}, std::pair{kFrom, &e.from}}) {
    auto value = record->opt_string(field);
    if (!value) return fail(value.error());
    *target = std::move(*value);
  }
  // The envelope's own level counts as the first, so the payload gets one level less.
  auto d = record->value(kD, kMaxEnvelopeDepth - 1);
  if (!d) return fail(d.error());
  e.d = std::move(*d);
  return e;
}

}  // namespace quelto::signaling
