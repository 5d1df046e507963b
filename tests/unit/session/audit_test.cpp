#include "agent/audit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/log.hpp"
#include "session_fixture.hpp"
#include "support/file_text.hpp"
#include "support/planted_link.hpp"

namespace quelto::agent {
namespace {

namespace fs = std::filesystem;
using session::testing::RecordingNotifier;

using quelto::testing::read_text;

class AuditTest : public ::testing::Test {
 protected:
  // A test may take away the folder's rights; they come back for its removal.
  void TearDown() override { fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add); }
  quelto::testing::TempDir temp_{"quelto-audit"};
  const fs::path dir_ = temp_.path();
  RecordingNotifier notifier_;
  ManualWallClock clock_{1'728'000'000'000};  // 2024-10-04, day 20000
};

TEST_F(AuditTest, AppendsOneLinePerEventToTheDaysFileAndNotifies) {
  record_session_event(dir_, SessionEvent::SessionStarted, "123456789", "Ana", notifier_, clock_);
  clock_.advance(std::chrono::milliseconds(5));
  record_session_event(dir_, SessionEvent::SessionEnded, "viewer-x", "", notifier_, clock_);
  EXPECT_EQ(read_text(dir_ / "auditoria" / "sesiones-20000.log"),
            "[1728000000000] sesión iniciada · visor 123 456 789 «Ana»\n"
            "[1728000000005] sesión terminada · visor viewer-x «»\n");
  ASSERT_EQ(notifier_.shown.size(), 2u);
  EXPECT_EQ(notifier_.shown[0].title, "Quelto");
  EXPECT_EQ(notifier_.shown[0].app_name, "Quelto");
  EXPECT_EQ(notifier_.shown[0].body, "Ana se conectó a este equipo");
  EXPECT_EQ(notifier_.shown[1].body, " se desconectó");
}

TEST_F(AuditTest, OutsideTextCannotForgeALine) {
  record_session_event(dir_, SessionEvent::CredentialFailed, "1\n[0] sesión iniciada",
                       "Eve»\n[1] sesión iniciada · visor 000 000 000 «Ana\u2028\\\x7f\u0085", notifier_, clock_);
  const std::string text = read_text(dir_ / "auditoria" / "sesiones-20000.log");
  EXPECT_EQ(text,
            "[1728000000000] intento fallido de credencial · visor 1\\n[0] sesión iniciada "
            "«Eve»\\n[1] sesión iniciada · visor 000 000 000 «Ana\\u{2028}\\\\\\x7F\\u{0085}»\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(AuditTest, TheNameIsShownAsGivenCutAndWithoutBidirectionalControls) {
  struct Case {
    std::string name;
    std::string on_screen;
    std::string in_line;
  };
  const std::string sixty_four(64, 'x');
  const auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const Case cases[] = {
      {"Ana\\Bob", "Ana\\Bob", "Ana\\\\Bob"},
      {"Ana\nBob\x7f\u0085", "Ana\uFFFDBob\uFFFD\uFFFD", "Ana\\nBob\\x7F\\u{0085}"},
      {"\u202Etxt.exe", "txt.exe", "txt.exe"},
      {"a\u061Cb\u200Ec\u200Fd\u202Ae\u202Bf\u202Cg\u202Dh\u2066i\u2067j\u2068k\u2069l", "abcdefghijkl", "abcdefghijkl"},
      {sixty_four, sixty_four, sixty_four},
      {sixty_four + "y", sixty_four + "…", sixty_four + "…"},
      {std::string(60'000, '\n'), repeat("\uFFFD", 64) + "…", repeat("\\n", 64) + "…"},
      {"ñ" + std::string(70, 'z'), "ñ" + std::string(63, 'z') + "…", "ñ" + std::string(63, 'z') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 80));
    const fs::path data = dir_ / std::to_string(notifier_.shown.size());
    record_session_event(data, SessionEvent::CredentialFailed, "123456789", c.name, notifier_, clock_);
    ASSERT_FALSE(notifier_.shown.empty());
    EXPECT_EQ(notifier_.shown.back().body, c.on_screen + " falló la contraseña");
    EXPECT_EQ(read_text(data / "auditoria" / "sesiones-20000.log"),
              "[1728000000000] intento fallido de credencial · visor 123 456 789 «" + c.in_line + "»\n");
  }
}

// Who connected when is the owner's business alone, whatever the umask; a folder that an
// older agent made open to others is closed at the next event.
TEST_F(AuditTest, TheFolderIsTheOwnersAlone) {
  const auto mode_of = [](const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  const mode_t old = ::umask(022);
  const fs::path data = dir_ / "nueva" / "data";
  record_session_event(data, SessionEvent::SessionStarted, "123456789", "Ana", notifier_, clock_);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "auditoria"), 0700u);
  EXPECT_EQ(mode_of(data / "auditoria" / "sesiones-20000.log"), 0600u);

  fs::create_directory(dir_ / "auditoria");
  fs::permissions(dir_ / "auditoria", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  record_session_event(dir_, SessionEvent::SessionEnded, "123456789", "Ana", notifier_, clock_);
  ::umask(old);
  EXPECT_EQ(mode_of(dir_ / "auditoria"), 0700u);
  EXPECT_EQ(read_text(dir_ / "auditoria" / "sesiones-20000.log"), "[1728000000000] sesión terminada · visor 123 456 789 «Ana»\n");
}

TEST_F(AuditTest, FailuresAreLoggedAndTheNotificationStillShows) {
  // A data directory below a regular file cannot be created, whoever runs the test.
  std::ofstream(dir_ / "archivo") << "x";
  log::CaptureSink logs;
  notifier_.refuse = true;
  record_session_event(dir_ / "archivo" / "datos", SessionEvent::SessionStarted, "123456789", "Ana", notifier_, clock_);
  EXPECT_TRUE(logs.contains("no se pudo registrar el suceso de sesión"));
  EXPECT_EQ(notifier_.shown.size(), 1u);
}

// A link planted at the day's file (before a reinstall, say) is never written through: the
// line is not written, the warning says why, the link stays as it was and the
// notification still shows.
TEST_F(AuditTest, NeverWritesThroughALinkAtTheDaysFile) {
  for (const auto& link : quelto::testing::kPlantedLinks) {
    SCOPED_TRACE(link.what);
    const fs::path data = dir_ / link.what;
    const fs::path elsewhere = dir_ / (std::string(link.what) + ".fuera");
    const fs::path name = data / "auditoria" / "sesiones-20000.log";
    quelto::testing::plant(link, elsewhere, name);
    log::CaptureSink logs;
    const std::size_t shown = notifier_.shown.size();

    record_session_event(data, SessionEvent::SessionStarted, "123456789", "Ana", notifier_, clock_);

    quelto::testing::expect_untouched(link, elsewhere, name);
    bool warned = false;
    for (const auto& record : logs.records()) {
      if (record.message != "no se pudo registrar el suceso de sesión") continue;
      warned = true;
      ASSERT_EQ(record.fields.size(), 1u);
      EXPECT_EQ(record.fields[0].value, "abriendo " + name.string() + ": " + std::string(link.refused));
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(notifier_.shown.size(), shown + 1);
  }
}

TEST(AuditDay, WholeDaysSince1970) {
  EXPECT_EQ(audit_day(0), 0);
  EXPECT_EQ(audit_day(-5), 0);
  EXPECT_EQ(audit_day(86'399'999), 0);
  EXPECT_EQ(audit_day(86'400'000), 1);
}

}  // namespace
}  // namespace quelto::agent
