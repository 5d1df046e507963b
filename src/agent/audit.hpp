#pragma once
// The session audit log and the desktop notifications that go with it: a viewer's
// credential accepted (the session starts), rejected, and the end of an authenticated
// session. Each appends one line to the day's file "auditoria/sesiones-<day>.log" of the
// data directory and shows a notification; neither failure reaches the caller.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/data_folders.hpp"
#include "common/clock.hpp"
#include "platform/notifier.hpp"

namespace quelto::agent {

enum class SessionEvent : std::uint8_t { SessionStarted = 0, SessionEnded = 1, CredentialFailed = 2 };

// "sesión iniciada", "sesión terminada", "intento fallido de credencial".
std::string_view audit_text(SessionEvent event);

// Whole days since 1970-01-01 UTC (0 before it).
std::int64_t audit_day(std::int64_t unix_ms);

// Appends the event's line and shows its notification. Synchronous; never fails (an audit
// failure is a warning, a refused notification a debug line). Of the viewer's name both
// show at most 64 characters and no bidirectional control; the line escapes it, the
// notification shows it as given with only its control characters replaced.
void record_session_event(const std::filesystem::path& data_dir, SessionEvent event, std::string_view viewer_device_id,
                          std::string_view viewer_name, platform::DesktopNotifier& notifier,
                          const WallClock& clock = system_wall_clock());

}  // namespace quelto::agent
