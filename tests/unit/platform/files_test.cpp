#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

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
                            FileAccess::owner_only, [](const std::filesystem::path&) -> Status { ::_exit(7); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(*read_file(path), old_seed);
}

// What is done to the finished temporary file comes with it; when that fails, the old file
// stays and nothing else is left behind.
TEST_F(FilesTest, AFailedStepBeforeTheRenameLeavesTheOldFileAndNoTemporaryOne) {
  const auto path = dir_ / "unattended.phc";
  ASSERT_TRUE(write_file_atomic(path, std::string_view("viejo")));
  std::filesystem::path staged;
  const Status failed = write_file_atomic(path, std::string_view("nuevo"), FileAccess::owner_only,
                                          [&](const std::filesystem::path& file) -> Status {
                                            staged = file;
                                            EXPECT_EQ(read_file(file).value_or("?"), "nuevo");
                                            return fail("sin dueño");
                                          });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "sin dueño");
  EXPECT_EQ(staged.parent_path(), dir_);
  EXPECT_EQ(*read_file(path), "viejo");
  EXPECT_EQ(entries(), 1u);

  const Status done = write_file_atomic(path, std::string_view("nuevo"), FileAccess::owner_only,
                                        [](const std::filesystem::path&) -> Status { return {}; });
  ASSERT_TRUE(done);
  EXPECT_EQ(*read_file(path), "nuevo");
  EXPECT_EQ(entries(), 1u);
}

// A store file is replaced by renaming a new file over its name: a link planted at the
// name is replaced, never written through, and another name of the old file keeps what it
// held.
TEST_F(FilesTest, AReplacedFileIsNeverWrittenThroughALink) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& elsewhere, const fs::path& name);
    bool elsewhere_exists;
  };
  const Case cases[] = {
      {"a symbolic link", [](const fs::path& e, const fs::path& n) { fs::create_symlink(e, n); }, true},
      {"a dangling link",
       [](const fs::path& e, const fs::path& n) {
         fs::remove(e);
         fs::create_symlink(e, n);
       },
       false},
      {"a second name", [](const fs::path& e, const fs::path& n) { fs::create_hard_link(e, n); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quelto::testing::TempDir temp{"quelto-replace"};
    const auto elsewhere = temp / "fuera.json";
    const auto name = temp / "lockout.json";
    ASSERT_TRUE(write_file_atomic(elsewhere, std::string_view("ajeno")));
    c.plant(elsewhere, name);
    ASSERT_TRUE(write_file_atomic(name, std::string_view("nuevo"), FileAccess::owner_only));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
    EXPECT_EQ(fs::hard_link_count(name), 1u);
    EXPECT_EQ(*read_file(name), "nuevo");
    EXPECT_EQ(fs::exists(elsewhere), c.elsewhere_exists);
    if (c.elsewhere_exists) {
      EXPECT_EQ(*read_file(elsewhere), "ajeno");
    }
  }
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

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The agent's folders inside its data directory hold audit logs, transcripts and received
// files: the running account's alone, whatever the umask, also when an older agent left
// them open. What the user made or linked, and folders outside, keep their rights.
TEST_F(FilesTest, TheAgentsFoldersInItsDataDirectoryAreTheOwnersAlone) {
  struct Case {
    const char* what;
    mode_t umask;
    std::function<void(const fs::path& data)> before;  // what is there already
    fs::path folder;                                   // below the data directory unless absolute
    std::vector<std::pair<fs::path, unsigned>> modes;  // below the case's root
  };
  const auto make = [](const fs::path& p, unsigned mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  const Case cases[] = {
      {"a new folder and the data directory under it", 022, {}, "auditoria",
       {{"root", 0755}, {"root/data", 0700}, {"root/data/auditoria", 0700}}},
      {"no umask at all", 0, {}, "auditoria", {{"root/data", 0700}, {"root/data/auditoria", 0700}}},
      {"a umask that takes the owner's rights", 0277, [&](const fs::path& d) { make(d, 0700); }, "descargas",
       {{"root/data/descargas", 0700}}},
      {"a umask that takes everything from others", 077, {}, "auditoria",
       {{"root/data", 0700}, {"root/data/auditoria", 0700}}},
      {"every folder between", 022, {}, "a/b", {{"root/data/a", 0700}, {"root/data/a/b", 0700}}},
      {"one an older agent left open is closed", 022, [&](const fs::path& d) { make(d / "auditoria", 0755); },
       "auditoria", {{"root/data/auditoria", 0700}}},
      {"only rights are taken, none given", 022, [&](const fs::path& d) { make(d / "auditoria", 0570); }, "auditoria",
       {{"root/data/auditoria", 0500}}},
      {"the user's own data directory keeps its rights", 022, [&](const fs::path& d) { make(d, 0750); }, "auditoria",
       {{"root/data", 0750}, {"root/data/auditoria", 0700}}},
      {"a link to a folder elsewhere is used as it is", 022,
       [&](const fs::path& d) {
         make(d.parent_path() / "elsewhere", 0755);
         make(d, 0700);
         fs::create_directory_symlink(d.parent_path() / "elsewhere", d / "auditoria");
       },
       "auditoria", {{"root/elsewhere", 0755}}},
      {"a folder outside the data directory: the usual rights", 022,
       [&](const fs::path& d) { make(d.parent_path() / "Downloads", 0755); }, "/Downloads/Quelto",
       {{"root/Downloads/Quelto", 0755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quelto::testing::TempDir temp{"quelto-folders"};
    const fs::path root = temp / "root";
    const fs::path data = root / "data";
    if (c.before) c.before(data);
    const fs::path folder = c.folder.is_absolute() ? root / c.folder.relative_path() : data / c.folder;
    const mode_t old = ::umask(c.umask);
    const auto made = create_agent_folder(data, folder);
    ::umask(old);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_TRUE(fs::is_directory(folder));
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(mode_of(temp.path() / path), mode) << path;
  }
}

TEST_F(FilesTest, AnAgentFolderWhereAFileStandsFails) {
  const fs::path data = dir_ / "data";
  ASSERT_TRUE(create_private_directories(data));
  ASSERT_TRUE(write_file_atomic(data / "auditoria", std::string_view("x")));
  const auto refused = create_agent_folder(data, data / "auditoria");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("os error 20"), std::string::npos) << refused.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(data / "auditoria"));
}

TEST_F(FilesTest, FailuresReturnTheSystemError) {
  EXPECT_FALSE(write_file_atomic(dir_ / "missing" / "x", std::string_view("a")));
  auto r = read_file(dir_ / "nope");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("os error 2"), std::string::npos);
}

}  // namespace
}  // namespace quelto::platform
