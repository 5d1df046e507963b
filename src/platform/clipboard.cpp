#include "platform/clipboard.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/utf16.hpp"
#include "platform/files.hpp"
#include "platform/test_knobs.hpp"

namespace quelto::platform {

namespace {

// Another program may have the clipboard open for a moment, so opening is retried.
bool open_with_retries(NativeClipboard& clipboard) {
  for (int attempt = 1;; ++attempt) {
    if (clipboard.open()) return true;
    if (attempt == kClipboardOpenAttempts) return false;
    clipboard.pause(kClipboardOpenPause);
  }
}

// For end-to-end tests only: the desktop's clipboard is a file that the test reads and
// writes from outside the agent. Its UTF-8 content is the clipboard's text; no file means
// no text, and a file that cannot be written refuses the text as Windows would.
class FileClipboard final : public NativeClipboard {
 public:
  explicit FileClipboard(std::filesystem::path path) : path_(std::move(path)) {}

  bool open() override { return true; }
  void close() override {}
  std::optional<std::u16string> unicode_text() override {
    auto text = read_file(path_);
    if (!text) return std::nullopt;
    std::u16string units = utf16::from_utf8(*text);
    units.push_back(u'\0');
    return units;
  }
  bool set_unicode_text(std::u16string_view units) override {
    return write_file_atomic(path_, utf16::to_utf8(units.substr(0, units.find(u'\0')))).has_value();
  }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  std::filesystem::path path_;
};

}  // namespace

Status write_clipboard_text(NativeClipboard& clipboard, std::string_view text) {
  if (!open_with_retries(clipboard)) return fail("The native clipboard is not accessible due to being held by another party.");
  std::u16string units = utf16::from_utf8(text);
  units.push_back(u'\0');
  const bool placed = clipboard.set_unicode_text(units);
  clipboard.close();
  if (!placed) {
    return fail("Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
  }
  return {};
}

std::optional<std::string> read_clipboard_text(NativeClipboard& clipboard) {
  if (!open_with_retries(clipboard)) return std::nullopt;
  std::optional<std::u16string> units = clipboard.unicode_text();
  clipboard.close();
  if (!units || units->empty()) return std::nullopt;
  std::string text = utf16::to_utf8(*units);
  // The block ends with the text's terminating zero; an embedded one ends it earlier.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

bool SimulatedClipboard::open() {
  std::lock_guard lock(mutex_);
  ++open_attempts_;
  if (held_by_other_ || open_) return false;
  open_ = true;
  return true;
}

void SimulatedClipboard::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

std::optional<std::u16string> SimulatedClipboard::unicode_text() {
  std::lock_guard lock(mutex_);
  if (!open_ || fail_reading_) return std::nullopt;
  return block_;
}

bool SimulatedClipboard::set_unicode_text(std::u16string_view units) {
  std::lock_guard lock(mutex_);
  if (!open_ || fail_placing_) return false;
  block_ = std::u16string(units);
  return true;
}

void SimulatedClipboard::pause(std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(mutex_);
    paused_ += duration;
  }
  if (real_pauses_) std::this_thread::sleep_for(duration);
}

void SimulatedClipboard::copy_units_from_other_program(std::u16string units) {
  std::lock_guard lock(mutex_);
  block_ = std::move(units);
}

void SimulatedClipboard::copy_text_from_other_program(std::string_view utf8) {
  std::u16string units = utf16::from_utf8(utf8);
  units.push_back(u'\0');
  copy_units_from_other_program(std::move(units));
}

void SimulatedClipboard::copy_picture_from_other_program() {
  std::lock_guard lock(mutex_);
  block_.reset();
}

void SimulatedClipboard::hold_by_other_program(bool held) {
  std::lock_guard lock(mutex_);
  held_by_other_ = held;
}

void SimulatedClipboard::fail_placing_text(bool fail) {
  std::lock_guard lock(mutex_);
  fail_placing_ = fail;
}

void SimulatedClipboard::fail_reading_text(bool fail) {
  std::lock_guard lock(mutex_);
  fail_reading_ = fail;
}

std::optional<std::u16string> SimulatedClipboard::block() const {
  std::lock_guard lock(mutex_);
  return block_;
}

int SimulatedClipboard::open_attempts() const {
  std::lock_guard lock(mutex_);
  return open_attempts_;
}

bool SimulatedClipboard::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::chrono::milliseconds SimulatedClipboard::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

NativeClipboard& system_clipboard() {
  static const std::unique_ptr<NativeClipboard> instance = []() -> std::unique_ptr<NativeClipboard> {
    if (const auto& file = test_knobs().clipboard_file) return std::make_unique<FileClipboard>(*file);
    return std::make_unique<SimulatedClipboard>();
  }();
  return *instance;
}

}  // namespace quelto::platform
