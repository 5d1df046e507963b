#include "agent/audit.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "signaling/util.hpp"

namespace quelto::agent {

namespace {

constexpr std::string_view kTarget = "quelto_agent::audit";
constexpr std::int64_t kDayMs = 86'400'000;

std::string_view notification_format(SessionEvent event) {
  switch (event) {
    case SessionEvent::SessionStarted: return "{} se conectó a este equipo";
    case SessionEvent::SessionEnded: return "{} se desconectó";
    case SessionEvent::CredentialFailed: return "{} falló la contraseña";
  }
  return "{}";
}

Status append_line(const std::filesystem::path& data_dir, SessionEvent event, std::string_view viewer_device_id,
                   std::string_view viewer_name, const WallClock& clock) {
  const auto folder = data_dir / kAuditFolderName;
  if (auto made = platform::create_agent_folder(data_dir, folder); !made) {
    return fail(std::move(made.error()).context(fmt::format("creando {}", folder.string())));
  }

  const auto file_path = folder / fmt::format("sesiones-{}.log", audit_day(clock.now_unix_ms()));
  auto file = platform::File::open_for_append(file_path);
  if (!file) return fail(std::move(file.error()).context(fmt::format("abriendo {}", file_path.string())));

  // Read again: a line written just after midnight may carry the new day's time.
  const std::string line =
      fmt::format("[{}] {} · visor {} «{}»\n", clock.now_unix_ms(), audit_text(event),
                  text::escape_for_line(signaling::format_device_id(viewer_device_id)), text::name_for_line(viewer_name));
  return file->write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

}  // namespace

std::string_view audit_text(SessionEvent event) {
  switch (event) {
    case SessionEvent::SessionStarted: return "sesión iniciada";
    case SessionEvent::SessionEnded: return "sesión terminada";
    case SessionEvent::CredentialFailed: return "intento fallido de credencial";
  }
  return {};
}

std::int64_t audit_day(std::int64_t unix_ms) { return unix_ms <= 0 ? 0 : unix_ms / kDayMs; }

void record_session_event(const std::filesystem::path& data_dir, SessionEvent event, std::string_view viewer_device_id,
                          std::string_view viewer_name, platform::DesktopNotifier& notifier, const WallClock& clock) {
  if (auto written = append_line(data_dir, event, viewer_device_id, viewer_name, clock); !written) {
    log::warn(kTarget, "no se pudo registrar el suceso de sesión", {log::field("error", written.error().to_string())});
  }
  // The screen shows the name as given, not as the file escapes it.
  platform::DesktopNotification notification{
      "Quelto", "Quelto", fmt::format(fmt::runtime(notification_format(event)), text::name_for_screen(viewer_name))};
  if (auto shown = notifier.show(notification); !shown) {
    log::debug(kTarget, "sin notificación en pantalla", {log::field("error", shown.error().to_string())});
  }
}

}  // namespace quelto::agent
