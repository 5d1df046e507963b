#include "agent/session/transcript.hpp"

#include <fmt/format.h>

#include "agent/data_folders.hpp"
#include "agent/session/bulk_text.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace quelto::agent::session {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string transcript_file_name(std::int64_t unix_ms) {
  return fmt::format("terminal-{}.log", (unix_ms < 0 ? 0 : unix_ms) / kMsPerDay);
}

Result<std::unique_ptr<TerminalTranscript>> open_transcript(const std::filesystem::path& data_dir,
                                                            std::string_view term_id, std::string_view viewer,
                                                            bool elevated, const WallClock& clock) {
  const auto folder = data_dir / kAuditFolderName;
  if (auto made = platform::create_agent_folder(data_dir, folder); !made) {
    return fail(std::move(made.error()).context(fmt::format("creando {}", folder.string())));
  }
  const auto path = folder / transcript_file_name(clock.now_unix_ms());
  auto file = platform::File::open_for_append(path);
  if (!file) return fail(std::move(file.error()).context(fmt::format("abriendo {}", path.string())));
  auto transcript = std::make_unique<TerminalTranscript>(std::move(*file), clock);
  transcript->record_header(term_id, viewer, elevated);
  return transcript;
}

void TerminalTranscript::record_header(std::string_view term_id, std::string_view viewer, bool elevated) {
  std::lock_guard lock(mutex_);
  write_line(fmt::format("=== sesión {} abierta por {}{} ===", text::escape_for_line(lossy_utf8(term_id)), text::escape_for_line(lossy_utf8(viewer)),
                         elevated ? " (con privilegios del servicio)" : ""));
}

void TerminalTranscript::record_input(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  for (const std::uint8_t b : bytes) {
    if (b == 0x03) {
      write_line("^C");
      line_.clear();
    } else if (b == 0x08 || b == 0x7F) {
      if (!line_.empty()) line_.pop_back();
    } else if (b == 0x0A || b == 0x0D) {
      if (!line_.empty()) {
        write_line(text::escape_for_line(lossy_utf8(line_)));
        line_.clear();
      }
    } else if (b >= 0x20) {
      line_.push_back(static_cast<char>(b));
    }
  }
}

void TerminalTranscript::write_line(std::string_view text) {
  const std::string line = fmt::format("[{}] {}\n", clock_->now_unix_ms(), text);
  (void)file_.write_all(as_bytes(line));
}

}  // namespace quelto::agent::session
