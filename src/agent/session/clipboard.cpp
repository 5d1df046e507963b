#include "agent/session/clipboard.hpp"

#include <array>

#include "agent/session/control.hpp"
#include "agent/session/notices.hpp"
#include "common/log.hpp"

namespace quelto::agent::session {

namespace {

constexpr std::string_view kTarget = "quelto_agent::session::clipboard";

constexpr std::array kDirections{ClipboardDirection::Manual, ClipboardDirection::ToRemote,
                                 ClipboardDirection::FromRemote, ClipboardDirection::Both};

bool writes_here(ClipboardDirection d) { return d == ClipboardDirection::ToRemote || d == ClipboardDirection::Both; }
bool sends_from_here(ClipboardDirection d) { return d == ClipboardDirection::FromRemote || d == ClipboardDirection::Both; }

// Outside the coroutine: GCC 12 rejects braced JSON initialisers inside coroutines.
json::Value push_payload(const std::string& text) { return json::Value{{"text", text}}; }

}  // namespace

std::string_view wire_name(ClipboardDirection direction) {
  switch (direction) {
    case ClipboardDirection::Manual: return "manual";
    case ClipboardDirection::ToRemote: return "to_remote";
    case ClipboardDirection::FromRemote: return "from_remote";
    case ClipboardDirection::Both: return "both";
  }
  return "";
}

std::string_view variant_name(ClipboardDirection direction) {
  switch (direction) {
    case ClipboardDirection::Manual: return "Manual";
    case ClipboardDirection::ToRemote: return "ToRemote";
    case ClipboardDirection::FromRemote: return "FromRemote";
    case ClipboardDirection::Both: return "Both";
  }
  return "";
}

std::optional<ClipboardDirection> clipboard_direction_from_wire(std::string_view name) {
  for (const auto direction : kDirections) {
    if (wire_name(direction) == name) return direction;
  }
  return std::nullopt;
}

void apply_clipboard_policy(ClipboardState& state, ClipboardDirection direction, std::optional<std::uint64_t> max_bytes) {
  state.direction = direction;
  state.max_bytes = max_bytes && *max_bytes < kClipboardMaxBytes ? *max_bytes : kClipboardMaxBytes;
}

bool accept_incoming_clipboard(const ClipboardState& state, std::string_view text) {
  if (!writes_here(state.direction)) {
    log::debug(kTarget, "portapapeles entrante descartado: la dirección no lo permite");
    return false;
  }
  if (text.size() > state.max_bytes) {
    log::debug(kTarget, "portapapeles entrante descartado por tamaño",
               {log::field("bytes", text.size()), log::field("tope", state.max_bytes)});
    return false;
  }
  return text != state.last_text;
}

Status receive_clipboard_push(ClipboardState& state, std::string_view text, platform::NativeClipboard& clipboard) {
  if (!accept_incoming_clipboard(state, text)) return {};
  if (auto written = platform::write_clipboard_text(clipboard, text); !written) return written;
  state.last_text = text;
  return {};
}

std::optional<std::string> outgoing_clipboard_text(const ClipboardState& state, platform::NativeClipboard& clipboard) {
  if (!sends_from_here(state.direction)) return std::nullopt;
  std::optional<std::string> text = platform::read_clipboard_text(clipboard);
  if (!text || text->size() > state.max_bytes || *text == state.last_text) return std::nullopt;
  return text;
}

void note_clipboard_sent(ClipboardState& state, std::string text) { state.last_text = std::move(text); }

boost::asio::awaitable<void> poll_local_clipboard(ControlSession& session, ControlEnv env) {
  const std::optional<Grants> grants = session.authenticated_grants();
  if (!grants || !grants->clipboard) co_return;
  std::optional<std::string> text = outgoing_clipboard_text(session.clipboard(), env.clipboard);
  if (!text) co_return;
  auto sent = co_await session.send_control(
      build_envelope("clipboard.push", push_payload(*text), env.wall));
  if (!sent) {
    log::debug(kRunnerTarget, "no se pudo mandar el portapapeles", {log::field("error", sent.error().to_string())});
    co_return;
  }
  // Remembered only once it reached the viewer, so a failed send is tried again.
  note_clipboard_sent(session.clipboard(), std::move(*text));
}

}  // namespace quelto::agent::session
