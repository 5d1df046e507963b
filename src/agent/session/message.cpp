#include "agent/session/message.hpp"

#include <array>
#include <cmath>

#include "signaling/util.hpp"

namespace quelto::agent::session {

namespace {

using json::Node;
using json::Record;
using json::Value;

// The message itself counts as the first level.
constexpr json::ParseOptions kMessageOptions{.max_depth = 128};

// A deep copy whose objects are sorted maps and whose non-finite numbers are null.
Value copy_payload(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_float: return std::isfinite(v.get<double>()) ? v : Value(nullptr);
    case Value::value_t::array: {
      Value out = Value::array();
      for (const auto& item : v) out.push_back(copy_payload(item));
      return out;
    }
    case Value::value_t::object: {
      Value out = Value::object();
      for (const auto& [key, item] : v.items()) out[key] = copy_payload(item);
      return out;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded: return Value(nullptr);
    default: return v;
  }
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- the Sobre: `t` and `d` of a message, everything else skipped ----

struct Sobre {
  std::string type;
  Node payload;  // null when absent
};

std::optional<Sobre> read_sobre(const Node& message) {
  const Node* t = nullptr;
  const Node* d = nullptr;
  if (message.is_object()) {
    for (std::size_t i = 0; i < message.size(); ++i) {
      const std::string& key = message.keys()[i];
      const Node* item = &message.items()[i];
      if (key == "t") {
        if (t != nullptr) return std::nullopt;
        t = item;
      } else if (key == "d") {
        if (d != nullptr) return std::nullopt;
        d = item;
      }
    }
  } else if (message.is_array()) {
    if (message.size() < 1 || message.size() > 2) return std::nullopt;
    t = &message.items()[0];
    if (message.size() == 2) d = &message.items()[1];
  } else {
    return std::nullopt;
  }
  if (t == nullptr || !t->is_string()) return std::nullopt;
  if (d == nullptr) return Sobre{t->string(), Node()};
  // Inside the payload a repeated key keeps its last value, as a generic JSON value does.
  auto value = json::to_value(*d);
  if (!value) return std::nullopt;
  return Sobre{t->string(), json::from_value(*value)};
}

// ---- field readers ----

// A field that is not optional but has a default: absent gives the default, present
// (null included) must read.
template <class T, class Read>
Result<T> with_default(const Record& r, std::size_t i, T fallback, Read read) {
  if (r.get(i) == nullptr) return fallback;
  return read(*r.get(i), r.name(i));
}

Result<std::string> text_field(const Node& n, std::string_view what) { return json::read_string(n, what); }
Result<bool> bool_field(const Node& n, std::string_view what) { return json::read_bool(n, what); }
template <class T>
Result<T> int_field(const Node& n, std::string_view what) {
  return json::read_int<T>(n, what);
}

// An enumeration: its name as a string, or an object with that name as its one member
// and null as the value.
template <class E, class Lookup>
Result<E> enum_field(const Node& n, std::string_view what, Lookup lookup) {
  std::optional<E> found;
  if (n.is_string()) {
    found = lookup(n.string());
  } else if (n.is_object() && n.size() == 1 && n.items()[0].is_null()) {
    found = lookup(n.keys()[0]);
  }
  if (!found) return fail("unknown variant for `" + std::string(what) + "`");
  return *found;
}

Result<ClipboardDirection> direction_field(const Node& n, std::string_view what) {
  return enum_field<ClipboardDirection>(n, what, clipboard_direction_from_wire);
}

// Every field read can fail; this keeps each record reader to one line per field.
#define QUELTO_TRY(var, expr)               \
  auto var = (expr);                        \
  if (!var) return fail(var.error())

Result<control::DisplaySelect> read_display_select(const Node& d) {
  static constexpr std::array<std::string_view, 3> kNames{"mode", "monitor", "encode_visible_only"};
  QUELTO_TRY(r, Record::read(d, kNames));
  QUELTO_TRY(mode, r->string(0));
  QUELTO_TRY(monitor, r->opt_string(1));
  QUELTO_TRY(visible, r->opt_boolean(2));
  return control::DisplaySelect{std::move(*mode), std::move(*monitor), *visible};
}

Result<control::QualitySet> read_quality_set(const Node& d) {
  static constexpr std::array<std::string_view, 5> kNames{"bitrate_kbps", "fps", "adaptive", "monitor", "priority"};
  QUELTO_TRY(r, Record::read(d, kNames));
  QUELTO_TRY(bitrate, r->opt_integer<std::uint32_t>(0));
  QUELTO_TRY(fps, r->opt_integer<std::uint32_t>(1));
  QUELTO_TRY(adaptive, r->opt_boolean(2));
  QUELTO_TRY(monitor, r->opt_string(3));
  QUELTO_TRY(priority, r->opt_string(4));
  return control::QualitySet{*bitrate, *fps, *adaptive, std::move(*monitor), std::move(*priority)};
}

Result<control::LatencyPing> read_latency_ping(const Node& d) {
  static constexpr std::array<std::string_view, 1> kNames{"t_viewer"};
  QUELTO_TRY(r, Record::read(d, kNames));
  QUELTO_TRY(t_viewer, with_default<std::int64_t>(*r, 0, 0, int_field<std::int64_t>));
  return control::LatencyPing{*t_viewer};
}

Result<control::LatencyPong> read_latency_pong(const Node& d) {
  static constexpr std::array<std::string_view, 2> kNames{"t_viewer", "t_host"};
  QUELTO_TRY(r, Record::read(d, kNames));
  QUELTO_TRY(t_viewer, r->integer<std::int64_t>(0));
  QUELTO_TRY(t_host, r->integer<std::int64_t>(1));
  return control::LatencyPong{*t_viewer, *t_host};
}

Result<control::TermOpen> read_term_open(const Node& d) {
  static constexpr std::array<std::string_view, 5> kNames{"term_id", "shell", "cols", "rows", "elevated"};
  QUELTO_TRY(r, Record::read(d, kNames));
  QUELTO_TRY(term_id, r->string(0));
  QUELTO_TRY(shell, with_default<std::string>(*r, 1, {}, text_field));
  QUELTO_TRY(cols, with_default<std::uint16_t>(*r, 2, 80, int_field<std::uint16_t>));
  QUELTO_TRY(rows, with_default<std::uint16_t>(*r, 3, 24, int_field<std::uint16_t>));
  QUELTO_TRY(elevated, with_default<bool>(*r, 4, false, bool_field));
  return control::TermOpen{std::move(*term_id), std::move(*shell), *cols, *rows, *elevated};
}

Result<control::TermInput> read_term_input(const Node& d) {
  static constexpr std::array<std::string_view, 2> kNames{"term_id", "data"};
  QUELTO_TRY(r, Record::read(d, kNames));
  QUELTO_TRY(term_id, r->string(0));
  QUELTO_TRY(data, r->string(1));
  return control::TermInput{std::move(*term_id), std::move(*data)};
}

Result<control::TermResize> read_term_resize(const Node& d) {
  static constexpr std::array<std::string_view, 3> kNames{"term_id", "cols", "rows"};
  QUELTO_TRY(r, Record::read(d, kNames));
  QUELTO_TRY(term_id, r->string(0));
  QUELTO_TRY(cols, r->integer<std::uint16_t>(1));
  QUELTO_TRY(rows, r->integer<std::uint16_t>(2));
  return control::TermResize{std::move(*term_id), *cols, *rows};
}

Result<control::TermClose> read_term_close(const Node& d) {
  static constexpr std::array<std::string_view, 1> kNames{"term_id"};
  QUELTO_TRY(r, Record::read(d, kNames));
  QUELTO_TRY(term_id, r->string(0));
  return control::TermClose{std::move(*term_id)};
}

Result<control::ClipboardPolicy> read_clipboard_policy(const Node& d) {
  static constexpr std::array<std::string_view, 2> kNames{"direction", "max_bytes"};
  QUELTO_TRY(r, Record::read(d, kNames));
  QUELTO_TRY(direction, with_default<ClipboardDirection>(*r, 0, ClipboardDirection::Manual, direction_field));
  QUELTO_TRY(max_bytes, r->opt_integer<std::uint64_t>(1));
  return control::ClipboardPolicy{*direction, *max_bytes};
}

Result<control::ClipboardPush> read_clipboard_push(const Node& d) {
  static constexpr std::array<std::string_view, 1> kNames{"text"};
  QUELTO_TRY(r, Record::read(d, kNames));
  QUELTO_TRY(text, r->string(0));
  return control::ClipboardPush{std::move(*text)};
}

#undef QUELTO_TRY

// The member `name` of an object payload; null otherwise.
const Node& member_or_null(const Node& d, std::string_view name) {
  static const Node kNull;
  const Node* found = d.is_object() ? d.find(name) : nullptr;
  return found != nullptr ? *found : kNull;
}

Result<control::InputSpecial> read_input_special(const Node& d) {
  auto action = enum_field<input::SpecialAction>(member_or_null(d, "action"), "action", input::special_action_from_wire);
  if (!action) return fail(action.error());
  return control::InputSpecial{*action};
}

control::InputState read_input_state(const Node& d) {
  const Node& blocked = member_or_null(d, "local_input_blocked");
  return control::InputState{blocked.kind() == Node::Kind::boolean && blocked.boolean()};
}

// A known type's payload as its message, or Ignored when it does not read.
template <class T>
ControlMessage message_or_ignored(Result<T> read, std::string& type) {
  if (!read) return control::Ignored{std::move(type)};
  return ControlMessage(std::move(*read));
}

ControlMessage dispatch(Sobre sobre) {
  std::string& t = sobre.type;
  const Node& d = sobre.payload;
  if (t == "display.select") return message_or_ignored(read_display_select(d), t);
  if (t == "quality.set") return message_or_ignored(read_quality_set(d), t);
  if (t == "latency.ping") return message_or_ignored(read_latency_ping(d), t);
  if (t == "latency.pong") return message_or_ignored(read_latency_pong(d), t);
  if (t == "session.end") return control::SessionEnd{};
  if (t == "term.open") return message_or_ignored(read_term_open(d), t);
  if (t == "term.input") return message_or_ignored(read_term_input(d), t);
  if (t == "term.resize") return message_or_ignored(read_term_resize(d), t);
  if (t == "term.close") return message_or_ignored(read_term_close(d), t);
  if (t == "annot.begin") return control::Annotation{"empezó a anotar"};
  if (t == "annot.end") return control::Annotation{"dejó de anotar"};
  if (t == "input.special") return message_or_ignored(read_input_special(d), t);
  if (t == "input.state") return read_input_state(d);
  if (t == "clipboard.policy") return message_or_ignored(read_clipboard_policy(d), t);
  if (t == "clipboard.push") return message_or_ignored(read_clipboard_push(d), t);
  return control::Ignored{std::move(t)};
}

}  // namespace

json::Value build_envelope(std::string_view type, const json::Value& payload, const WallClock& clock) {
  Value message = Value::object();
  message["v"] = 1;
  message["t"] = std::string(type);
  message["id"] = signaling::message_id();
  message["ts"] = static_cast<std::uint64_t>(signaling::unix_time_ms(clock));
  message["d"] = copy_payload(payload);
  return message;
}

json::Value build_envelope(std::string_view type, const json::Value& payload) {
  return build_envelope(type, payload, system_wall_clock());
}

json::Value build_latency_pong(std::int64_t t_viewer, std::int64_t t_host, const WallClock& clock) {
  return build_envelope("latency.pong", Value{{"t_viewer", t_viewer}, {"t_host", t_host}}, clock);
}

json::Value build_latency_pong(std::int64_t t_viewer, std::int64_t t_host) {
  return build_latency_pong(t_viewer, t_host, system_wall_clock());
}

std::optional<ControlMessage> parse_control_message(std::span<const std::uint8_t> plaintext) {
  auto message = json::parse(as_text(plaintext), kMessageOptions);
  if (!message) return std::nullopt;
  auto sobre = read_sobre(*message);
  if (!sobre) return std::nullopt;
  return dispatch(std::move(*sobre));
}

}  // namespace quelto::agent::session
