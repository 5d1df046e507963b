#include "agent/input/batch.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "common/json.hpp"
#include "common/log.hpp"

namespace quelto::agent::input {

namespace {

using json::Node;
using json::Record;

// Numbers too large for a double still read (as the largest finite one): the injector
// clamps positions and saturates wheel amounts, so such a batch needs no dropping.
constexpr json::ParseOptions kBatchOptions{.max_depth = 128, .clamp_float_overflow = true};

enum class Tag : std::uint8_t { mouse_move, mouse_button, mouse_scroll, key, text };

struct TagInfo {
  std::string_view tag;
  std::array<std::string_view, 4> names;  // `k` first, then the fields in declaration order
  std::size_t count;
};

constexpr std::array<TagInfo, 5> kTags{{
    {"mouse_move", {"k", "t_off", "x", "y"}, 4},
    {"mouse_button", {"k", "t_off", "button", "pressed"}, 4},
    {"mouse_scroll", {"k", "t_off", "dx", "dy"}, 4},
    {"key", {"k", "t_off", "code", "pressed"}, 4},
    {"text", {"k", "t_off", "text"}, 3},
}};

constexpr std::array<std::string_view, 5> kButtonNames{"left", "right", "middle", "back", "forward"};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<Tag> read_tag(const Node& n) {
  if (!n.is_string()) return fail(json::invalid_type(n, "a string", "k"));
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i].tag == n.string()) return static_cast<Tag>(i);
  }
  return fail("unknown variant `" + n.string() + "`");
}

// The tag of an event object: exactly one member `k`, wherever it stands.
Result<Tag> object_tag(const Node& event) {
  const Node* tag = nullptr;
  for (std::size_t i = 0; i < event.size(); ++i) {
    if (event.keys()[i] != "k") continue;
    if (tag != nullptr) return fail("duplicate field `k`");
    tag = &event.items()[i];
  }
  if (tag == nullptr) return fail("missing field `k`");
  return read_tag(*tag);
}

// Any JSON number, to the nearest float; beyond the float range, the largest float.
Result<float> read_f32(const Node& n, std::string_view what) {
  auto v = json::read_f64(n, what);
  if (!v) return fail(v.error());
  constexpr double kMax = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(*v, -kMax, kMax));
}

Result<float> read_f32_or_zero(const Record& r, std::size_t i) {
  if (r.get(i) == nullptr) return 0.0f;
  return read_f32(*r.get(i), r.name(i));
}

Result<float> required_f32(const Record& r, std::size_t i) {
  auto n = r.required(i);
  if (!n) return fail(n.error());
  return read_f32(**n, r.name(i));
}

Result<std::uint32_t> read_t_off(const Record& r) {
  if (r.get(1) == nullptr) return 0u;
  return json::read_int<std::uint32_t>(*r.get(1), "t_off");
}

std::optional<PointerButton> button_named(std::string_view name) {
  for (std::size_t i = 0; i < kButtonNames.size(); ++i) {
    if (kButtonNames[i] == name) return static_cast<PointerButton>(i);
  }
  return std::nullopt;
}

// A button name, or an object whose one member has a button name as key and null or an
// empty object as value.
Result<PointerButton> read_button(const Record& r, std::size_t i) {
  auto n = r.required(i);
  if (!n) return fail(n.error());
  const Node& v = **n;
  std::optional<PointerButton> button;
  if (v.is_string()) {
    button = button_named(v.string());
  } else if (v.is_object() && v.size() == 1) {
    const Node& inner = v.items()[0];
    if (inner.is_null() || (inner.is_object() && inner.size() == 0)) button = button_named(v.keys()[0]);
  } else {
    return fail(json::invalid_type(v, "a button", "button"));
  }
  if (!button) return fail("unknown button");
  return *button;
}

template <class T>
Result<Event> event_of(const Record& r, Result<T> action) {
  if (!action) return fail(action.error());
  auto t_off = read_t_off(r);
  if (!t_off) return fail(t_off.error());
  return Event{*t_off, std::move(*action)};
}

Result<MouseMove> read_mouse_move(const Record& r) {
  auto x = required_f32(r, 2);
  if (!x) return fail(x.error());
  auto y = required_f32(r, 3);
  if (!y) return fail(y.error());
  return MouseMove{*x, *y};
}

Result<MouseButton> read_mouse_button(const Record& r) {
  auto button = read_button(r, 2);
  if (!button) return fail(button.error());
  auto pressed = r.boolean(3);
  if (!pressed) return fail(pressed.error());
  return MouseButton{*button, *pressed};
}

Result<MouseScroll> read_mouse_scroll(const Record& r) {
  auto dx = read_f32_or_zero(r, 2);
  if (!dx) return fail(dx.error());
  auto dy = read_f32_or_zero(r, 3);
  if (!dy) return fail(dy.error());
  return MouseScroll{*dx, *dy};
}

Result<Key> read_key(const Record& r) {
  auto code = r.string(2);
  if (!code) return fail(code.error());
  auto pressed = r.boolean(3);
  if (!pressed) return fail(pressed.error());
  return Key{std::move(*code), *pressed};
}

Result<Text> read_text(const Record& r) {
  auto text = r.string(2);
  if (!text) return fail(text.error());
  return Text{std::move(*text)};
}

}  // namespace

Result<Event> deserialize_event(const Node& element) {
  Result<Tag> tag = fail("expected an event");
  if (element.is_object()) {
    tag = object_tag(element);
  } else if (element.is_array() && element.size() > 0) {
    tag = read_tag(element.items()[0]);
  }
  if (!tag) return fail(tag.error());

  const TagInfo& info = kTags[static_cast<std::size_t>(*tag)];
  auto record = Record::read(element, std::span(info.names.data(), info.count));
  if (!record) return fail(record.error());
  switch (*tag) {
    case Tag::mouse_move: return event_of(*record, read_mouse_move(*record));
    case Tag::mouse_button: return event_of(*record, read_mouse_button(*record));
    case Tag::mouse_scroll: return event_of(*record, read_mouse_scroll(*record));
    case Tag::key: return event_of(*record, read_key(*record));
    case Tag::text: return event_of(*record, read_text(*record));
  }
  return fail("unknown variant");
}

Result<std::vector<Event>> parse_input_events(const Node& events) {
  if (!events.is_array()) return fail(json::invalid_type(events, "a sequence", "events"));
  std::vector<Event> out;
  out.reserve(events.size());
  for (const Node& element : events.items()) {
    auto event = deserialize_event(element);
    if (!event) return fail(event.error());
    out.push_back(std::move(*event));
  }
  return out;
}

Result<InputBatch> read_input_batch(std::span<const std::uint8_t> plaintext) {
  static constexpr std::array<std::string_view, 3> kNames{"monitor", "t0", "events"};
  auto node = json::parse(as_text(plaintext), kBatchOptions);
  if (!node) return fail(node.error());
  if (node->is_array() && node->size() != kNames.size()) return fail("an input batch array holds exactly three elements");
  auto record = Record::read(*node, kNames);
  if (!record) return fail(record.error());

  InputBatch batch;
  if (const Node* monitor = record->get(0)) {
    auto text = json::read_string(*monitor, "monitor");
    if (!text) return fail(text.error());
    batch.monitor = std::move(*text);
  }
  if (const Node* t0 = record->get(1)) {
    auto value = json::read_int<std::int64_t>(*t0, "t0");
    if (!value) return fail(value.error());
    batch.t0 = *value;
  }
  auto events_node = record->required(2);
  if (!events_node) return fail(events_node.error());
  auto events = parse_input_events(**events_node);
  if (!events) return fail(events.error());
  batch.events = std::move(*events);
  return batch;
}

void inject_batch(const InputBatch& batch, const DisplayArea& display, InputInjector& injector) {
  for (const Event& event : batch.events) {
    if (auto done = injector.inject(event, display); !done) {
      log::debug("quelto_agent::session::runner", "no se pudo aplicar un evento de input",
                 {log::field("error", done.error().to_string())});
    }
  }
}

}  // namespace quelto::agent::input
