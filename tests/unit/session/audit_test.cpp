#include "agent/audit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/log.hpp"
#include "session_fixture.hpp"
#include "support/file_text.hpp"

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

TEST_F(AuditTest, FailuresAreLoggedAndTheNotificationStillShows) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes to read-only folders";
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  log::CaptureSink logs;
  notifier_.refuse = true;
  record_session_event(dir_, SessionEvent::SessionStarted, "123456789", "Ana", notifier_, clock_);
  EXPECT_TRUE(logs.contains("no se pudo registrar el suceso de sesión"));
  EXPECT_EQ(notifier_.shown.size(), 1u);
}

TEST(AuditDay, WholeDaysSince1970) {
  EXPECT_EQ(audit_day(0), 0);
  EXPECT_EQ(audit_day(-5), 0);
  EXPECT_EQ(audit_day(86'399'999), 0);
  EXPECT_EQ(audit_day(86'400'000), 1);
}

}  // namespace
}  // namespace quelto::agent
