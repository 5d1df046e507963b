#pragma once
// Data-channel messages: the envelope of every JSON message the agent sends on the
// control and bulk channels, and the control messages it reads from the viewer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "agent/input/injector.hpp"
#include "agent/session/clipboard.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"

namespace quelto::agent::session {

// ---- what the agent sends ----

// {d, id, t, ts, v}: the payload copied whole (a non-finite number becomes null), a fresh
// id, the type, the Unix time in ms and the protocol version 1. Objects keep their keys
// in ascending byte order at every level.
json::Value build_envelope(std::string_view type, const json::Value& payload);
json::Value build_envelope(std::string_view type, const json::Value& payload, const WallClock& clock);

// "latency.pong" with {t_host, t_viewer}.
json::Value build_latency_pong(std::int64_t t_viewer, std::int64_t t_host);
json::Value build_latency_pong(std::int64_t t_viewer, std::int64_t t_host, const WallClock& clock);

// ---- what the viewer sends on the control channel ----

namespace control {

struct DisplaySelect {
  std::string mode;
  std::optional<std::string> monitor;
  std::optional<bool> encode_visible_only;
  bool operator==(const DisplaySelect&) const = default;
};
struct QualitySet {
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::uint32_t> fps;
  std::optional<bool> adaptive;
  std::optional<std::string> monitor;
  std::optional<std::string> priority;
  bool operator==(const QualitySet&) const = default;
};
struct LatencyPing {
  std::int64_t t_viewer = 0;
  bool operator==(const LatencyPing&) const = default;
};
struct LatencyPong {
  std::int64_t t_viewer = 0;
  std::int64_t t_host = 0;
  bool operator==(const LatencyPong&) const = default;
};
struct SessionEnd {
  bool operator==(const SessionEnd&) const = default;
};
struct TermOpen {
  std::string term_id;
  std::string shell;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool elevated = false;
  bool operator==(const TermOpen&) const = default;
};
struct TermInput {
  std::string term_id;
  std::string data;  // Base64 of the bytes, decoded by the handler
  bool operator==(const TermInput&) const = default;
};
struct TermResize {
  std::string term_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TermResize&) const = default;
};
struct TermClose {
  std::string term_id;
  bool operator==(const TermClose&) const = default;
};
struct Annotation {
  std::string notice;  // "empezó a anotar" or "dejó de anotar"
  bool operator==(const Annotation&) const = default;
};
struct InputSpecial {
  input::SpecialAction action;
  bool operator==(const InputSpecial&) const = default;
};
struct InputState {
  bool local_input_blocked = false;
  bool operator==(const InputState&) const = default;
};
struct ClipboardPolicy {
  ClipboardDirection direction = ClipboardDirection::Manual;
  std::optional<std::uint64_t> max_bytes;
  bool operator==(const ClipboardPolicy&) const = default;
};
struct ClipboardPush {
  std::string text;
  bool operator==(const ClipboardPush&) const = default;
};
// An unknown type, or a known one whose payload did not read.
struct Ignored {
  std::string type;
  bool operator==(const Ignored&) const = default;
};

using Message = std::variant<DisplaySelect, QualitySet, LatencyPing, LatencyPong, SessionEnd, TermOpen, TermInput,
                             TermResize, TermClose, Annotation, InputSpecial, InputState, ClipboardPolicy,
                             ClipboardPush, Ignored>;

}  // namespace control

using ControlMessage = control::Message;

// One opened control frame as a message; nothing when it is not a readable message
// (not JSON, neither object nor array, no text `t`, a repeated `t` or `d`, more than 128
// levels of nesting).
std::optional<ControlMessage> parse_control_message(std::span<const std::uint8_t> plaintext);

}  // namespace quelto::agent::session
