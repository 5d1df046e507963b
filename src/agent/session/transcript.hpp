#pragma once
// The transcript of a terminal: what the viewer typed, line by line, in the day's file
// "auditoria/terminal-<day>.log" of the data directory. A header line when the terminal
// opens, one line per typed line (on Enter), one "^C" per Ctrl-C. Outside text (terminal
// id, viewer id, typed text) has its control characters escaped, so nobody can forge
// transcript lines or drive the terminal of whoever reads the file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "platform/file_io.hpp"

namespace quelto::agent::session {

class TerminalTranscript {
 public:
  TerminalTranscript(platform::File file, const WallClock& clock) : file_(std::move(file)), clock_(&clock) {}

  // Feeds one input of the viewer: printable bytes build the line, backspace and DEL take
  // its last byte back, CR or LF write it, Ctrl-C writes "^C" and drops it, other control
  // bytes are ignored. Write errors are ignored.
  void record_input(std::span<const std::uint8_t> bytes);
  void record_header(std::string_view term_id, std::string_view viewer, bool elevated);

 private:
  void write_line(std::string_view text);

  std::mutex mutex_;
  std::string line_;
  platform::File file_;
  const WallClock* clock_;
};

// The day's file name: "terminal-" + whole days since 1970 + ".log".
std::string transcript_file_name(std::int64_t unix_ms);

// Creates "auditoria" in the data directory, opens the day's file for appending and
// writes the header line.
Result<std::unique_ptr<TerminalTranscript>> open_transcript(const std::filesystem::path& data_dir,
                                                            std::string_view term_id, std::string_view viewer,
                                                            bool elevated, const WallClock& clock);

}  // namespace quelto::agent::session
