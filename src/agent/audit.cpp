#include "agent/audit.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/file_io.hpp"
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
  const auto folder = data_dir / "auditoria";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::from_error_code(ec).context(fmt::format("creando {}", folder.string())));

  const auto file_path = folder / fmt::format("sesiones-{}.log", audit_day(clock.now_unix_ms()));
  auto file = platform::File::open_for_append(file_path);
  if (!file) return fail(std::move(file.error()).context(fmt::format("abriendo {}", file_path.string())));

  // Read again: a line written just after midnight may carry the new day's time.
  const std::string line =
      fmt::format("[{}] {} · visor {} «{}»\n", clock.now_unix_ms(), audit_text(event),
                  escape_for_line(signaling::format_device_id(viewer_device_id)), escape_for_line(viewer_name));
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

std::string escape_for_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02X}", byte);
    } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {  // C1 controls, U+0085 among them
      out += fmt::format("\\u{{{:04X}}}", next(1));
      i += 1;
    } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {  // U+2028, U+2029
      out += fmt::format("\\u{{{:04X}}}", 0x2000 + (next(2) - 0x80));
      i += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::int64_t audit_day(std::int64_t unix_ms) { return unix_ms <= 0 ? 0 : unix_ms / kDayMs; }

void record_session_event(const std::filesystem::path& data_dir, SessionEvent event, std::string_view viewer_device_id,
                          std::string_view viewer_name, platform::DesktopNotifier& notifier, const WallClock& clock) {
  if (auto written = append_line(data_dir, event, viewer_device_id, viewer_name, clock); !written) {
    log::warn(kTarget, "no se pudo registrar el suceso de sesión", {log::field("error", written.error().to_string())});
  }
  const std::string name = escape_for_line(viewer_name);
  platform::DesktopNotification notification{
      "Quelto", "Quelto", fmt::format(fmt::runtime(notification_format(event)), name)};
  if (auto shown = notifier.show(notification); !shown) {
    log::debug(kTarget, "sin notificación en pantalla", {log::field("error", shown.error().to_string())});
  }
}

}  // namespace quelto::agent
