#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file_io.hpp"
#include "support/temp_dir.hpp"

namespace quelto::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  quelto::testing::TempDir temp_{"quelto-files"};
  const fs::path dir_ = temp_.path();
};

TEST_F(FilesTest, ReplacesWholeFileWithOwnerOnlyAccess) {
  const auto path = dir_ / "device.key";
  ASSERT_TRUE(write_file_atomic(path, std::string_view("viejo contenido largo")));
  ASSERT_TRUE(write_file_atomic(path, std::string_view("nuevo"), FileAccess::owner_only));
  EXPECT_EQ(*read_file(path), "nuevo");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(FilesTest, CrashBeforeRenameLeavesTheOldFileWhole) {
  const auto path = dir_ / "device.key";
  const std::string old_seed(32, 'A');
  ASSERT_TRUE(write_file_atomic(path, std::string_view(old_seed)));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string new_seed(32, 'B');
    (void)write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(new_seed.data()), new_seed.size()),
                            FileAccess::owner_only, [] { ::_exit(7); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(*read_file(path), old_seed);
}

TEST_F(FilesTest, AppendedLogsAndPrivateFoldersAreTheOwnersAlone) {
  // Audit logs and terminal transcripts are appended to through this.
  const auto log_path = dir_ / "sesiones-1.log";
  auto log = File::open_for_append(log_path);
  ASSERT_TRUE(log);
  struct stat st{};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto data = dir_ / "a" / "b" / "data";
  ASSERT_TRUE(create_private_directories(data));
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(create_private_directories(data));  // already there: nothing to do

  const auto blocker = dir_ / "archivo";
  ASSERT_TRUE(write_file_atomic(blocker, std::string_view("x")));
  const auto refused = create_private_directories(blocker / "data");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("os error 20"), std::string::npos) << refused.error().to_string();
  EXPECT_FALSE(create_private_directories(blocker));
}

TEST_F(FilesTest, FailuresReturnTheSystemError) {
  EXPECT_FALSE(write_file_atomic(dir_ / "missing" / "x", std::string_view("a")));
  auto r = read_file(dir_ / "nope");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("os error 2"), std::string::npos);
}

}  // namespace
}  // namespace quelto::platform
