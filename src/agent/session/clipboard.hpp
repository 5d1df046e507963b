#pragma once
// Clipboard text between the viewer and this machine, in the directions and up to the
// size the viewer chose. One text, `last_text`, is remembered for both directions so that
// a text that has just crossed one way is not sent back the other way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/clipboard.hpp"

namespace quelto::agent::session {

enum class ClipboardDirection : std::uint8_t {
  Manual,      // nothing passes
  ToRemote,    // the viewer's text is written here
  FromRemote,  // this machine's text is sent to the viewer
  Both,
};

std::string_view wire_name(ClipboardDirection direction);
// The name log fields show ("Manual", "ToRemote", ...).
std::string_view variant_name(ClipboardDirection direction);
std::optional<ClipboardDirection> clipboard_direction_from_wire(std::string_view name);

inline constexpr std::uint64_t kClipboardMaxBytes = 1048576;

struct ClipboardState {
  std::string last_text;  // the text that last crossed, in either direction
  std::uint64_t max_bytes = kClipboardMaxBytes;
  ClipboardDirection direction = ClipboardDirection::Manual;
};

// The viewer's `clipboard.policy`: a limit is taken only below the cap.
void apply_clipboard_policy(ClipboardState& state, ClipboardDirection direction, std::optional<std::uint64_t> max_bytes);

// Whether the viewer's pushed text may be written here (refusals by direction or size
// are logged at debug level; a text equal to `last_text` is refused silently).
bool accept_incoming_clipboard(const ClipboardState& state, std::string_view text);

// The viewer's `clipboard.push`: written when accepted, and remembered as `last_text`
// only once the write succeeded, so a failed text can be pushed again. The error is the
// write's.
Status receive_clipboard_push(ClipboardState& state, std::string_view text, platform::NativeClipboard& clipboard);

// The local clipboard's text when it is to be sent to the viewer: the direction allows
// it, the text fits and differs from `last_text`. The caller sends it and, once the send
// succeeded, remembers it with `note_clipboard_sent`. The clipboard is not opened when the
// direction does not allow sending.
std::optional<std::string> outgoing_clipboard_text(const ClipboardState& state, platform::NativeClipboard& clipboard);
void note_clipboard_sent(ClipboardState& state, std::string text);

}  // namespace quelto::agent::session
