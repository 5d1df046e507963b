#pragma once
// Text on the Windows clipboard (CF_UNICODETEXT): the native calls behind an interface,
// and the reading and writing of UTF-8 text over them. The stand-in on this machine is
// an in-process clipboard that can be held by "another program" or made to fail.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quelto::platform {

class NativeClipboard {
 public:
  virtual ~NativeClipboard() = default;

  // OpenClipboard with no owner window; false while another program holds it.
  virtual bool open() = 0;
  // ImpersonateAnonymousToken for the current thread, CloseClipboard (its failure is
  // ignored), RevertToSelf when the impersonation succeeded.
  virtual void close() = 0;
  // IsClipboardFormatAvailable, GetClipboardData, GlobalLock and GlobalSize for
  // CF_UNICODETEXT: the whole block as UTF-16 units (GlobalSize ÷ 2, its terminating zero
  // and anything behind it included); nullopt when there is no text or it cannot be read.
  virtual std::optional<std::u16string> unicode_text() = 0;
  // GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT), GlobalLock, copy, GlobalUnlock,
  // EmptyClipboard (its failure ignored) and SetClipboardData(CF_UNICODETEXT); `units`
  // holds the terminating zero. False when the allocation, the lock or the hand-over
  // failed (the block is then freed).
  virtual bool set_unicode_text(std::u16string_view units) = 0;
  // The wait between two attempts to open (Sleep).
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

inline constexpr int kClipboardOpenAttempts = 6;
inline constexpr std::chrono::milliseconds kClipboardOpenPause{5};

// Puts `text` on the clipboard as its only content. The error texts are those of the
// clipboard facility: "The native clipboard is not accessible due to being held by
// another party." when every attempt to open failed, and "Unknown error while
// interacting with the clipboard: Could not place the specified text to the clipboard"
// when the text could not be placed.
Status write_clipboard_text(NativeClipboard& clipboard, std::string_view text);

// The clipboard's text in UTF-8, cut at its first NUL character; nullopt when the
// clipboard cannot be opened, holds no text, or its text cannot be read.
std::optional<std::string> read_clipboard_text(NativeClipboard& clipboard);

// The stand-in: one in-process clipboard shared by every caller.
class SimulatedClipboard final : public NativeClipboard {
 public:
  // `real_pauses` false makes pause() only count, for tests.
  explicit SimulatedClipboard(bool real_pauses = true) : real_pauses_(real_pauses) {}

  bool open() override;
  void close() override;
  std::optional<std::u16string> unicode_text() override;
  bool set_unicode_text(std::u16string_view units) override;
  void pause(std::chrono::milliseconds duration) override;

  // What another program of the desktop does: copy a text (units as given, so tests
  // can put NULs or stray data in the block) or something that is not text.
  void copy_units_from_other_program(std::u16string units);
  void copy_text_from_other_program(std::string_view utf8);
  void copy_picture_from_other_program();
  // Another program keeps the clipboard open until released.
  void hold_by_other_program(bool held);
  // Scripted failures, in force until changed.
  void fail_placing_text(bool fail);
  void fail_reading_text(bool fail);

  // The text block as it stands (nullopt: no text).
  std::optional<std::u16string> block() const;
  int open_attempts() const;
  bool is_open() const;
  std::chrono::milliseconds paused() const;

 private:
  mutable std::mutex mutex_;
  bool real_pauses_;
  std::optional<std::u16string> block_;
  bool held_by_other_ = false;
  bool open_ = false;
  bool fail_placing_ = false;
  bool fail_reading_ = false;
  int open_attempts_ = 0;
  std::chrono::milliseconds paused_{0};
};

// The process-wide clipboard: the in-process stand-in, or, in builds made for tests, the
// file that the variable QUELTO_PRUEBAS_PORTAPAPELES names, which then plays the
// desktop's clipboard (platform/test_knobs.hpp).
NativeClipboard& system_clipboard();

}  // namespace quelto::platform
