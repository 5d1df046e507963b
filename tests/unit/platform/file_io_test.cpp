#include "platform/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "support/file_text.hpp"
#include "support/planted_link.hpp"
#include "support/temp_dir.hpp"

namespace quelto::platform {
namespace {

namespace fs = std::filesystem;
using quelto::testing::read_text;
using quelto::testing::kLinkRefused;
using quelto::testing::kOtherNameRefused;
constexpr std::string_view kNotRegular = "no es un archivo regular";

// What stands at a name, the thing itself: its type (0 for nothing) and its count of names.
struct Stat {
  mode_t type = 0;
  nlink_t links = 0;
};

Stat lstat_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_mode & S_IFMT, st.st_nlink};
}

// The ways the service opens a file of its data folder for writing: appending a log line,
// and taking the lock that guards a store file (waiting or not).
struct Opener {
  const char* what;
  std::function<Status(const fs::path&)> open;  // writes "nuevo\n" when it writes at all
  bool writes;
};

const Opener kOpeners[] = {
    {"append",
     [](const fs::path& p) -> Status {
       auto file = File::open_for_append(p);
       if (!file) return fail(std::move(file.error()));
       const std::string line = "nuevo\n";
       return file->write_all({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
     },
     true},
    {"lock",
     [](const fs::path& p) -> Status {
       auto lock = FileLock::acquire(p);
       if (!lock) return fail(std::move(lock.error()));
       return {};
     },
     false},
    {"lock without waiting",
     [](const fs::path& p) -> Status {
       auto lock = FileLock::try_acquire(p);
       if (!lock) return fail(std::move(lock.error()));
       if (!*lock) return fail("tomado");
       return {};
     },
     false},
};

// Whatever stands at the name of a file the service appends to or locks (a link planted
// before a reinstall, another name of a file elsewhere, a pipe), nothing is written
// through it and nothing is created where it leads; a plain file of the service's own is
// appended to as before.
TEST(OwnFileOpen, NeverWritesThroughALinkAnotherNameOrAPipe) {
  struct Case {
    const char* what;
    // Plants what stands at `name`; `elsewhere` is a file outside the data folder.
    std::function<void(const fs::path& name, const fs::path& elsewhere)> plant;
    std::optional<std::string_view> refused;  // the cause, when the open is refused
    mode_t type_after;                        // what stands at the name afterwards
    bool elsewhere_exists;                    // the outside file, before and after
  };
  const auto write = [](const fs::path& p, std::string_view text) { std::ofstream(p) << text; };
  const Case cases[] = {
      {"a symbolic link to a file elsewhere",
       [&](const fs::path& n, const fs::path& e) {
         write(e, "ajeno\n");
         fs::create_symlink(e, n);
       },
       kLinkRefused, S_IFLNK, true},
      {"a dangling link", [](const fs::path& n, const fs::path& e) { fs::create_symlink(e, n); }, kLinkRefused, S_IFLNK,
       false},
      {"a second name of a file elsewhere",
       [&](const fs::path& n, const fs::path& e) {
         write(e, "ajeno\n");
         fs::create_hard_link(e, n);
       },
       kOtherNameRefused, S_IFREG, true},
      {"a folder", [](const fs::path& n, const fs::path&) { fs::create_directory(n); }, "es una carpeta, no un archivo",
       S_IFDIR, false},
      {"nothing yet", [](const fs::path&, const fs::path&) {}, std::nullopt, S_IFREG, false},
      {"a file of the service's own", [&](const fs::path& n, const fs::path&) { write(n, "antes\n"); }, std::nullopt,
       S_IFREG, false},
      // Last: an open that waits for a reader would hold up the rows after it.
      {"a pipe nobody reads", [](const fs::path& n, const fs::path&) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); },
       kNotRegular, S_IFIFO, false},
  };
  for (const auto& opener : kOpeners) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(opener.what) + ": " + c.what);
      quelto::testing::TempDir temp{"quelto-own-file"};
      const fs::path name = temp / "sesiones-99999.log";
      const fs::path elsewhere = temp / "fuera.txt";
      c.plant(name, elsewhere);
      const std::string before = c.refused ? "" : read_text(name);

      const auto opened = opener.open(name);

      if (c.refused) {
        EXPECT_FALSE(opened);
        if (!opened) {
          EXPECT_EQ(opened.error().root_cause(), *c.refused);
        }
      } else {
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(read_text(name), before + (opener.writes ? "nuevo\n" : ""));
      }
      const Stat after = lstat_of(name);
      EXPECT_EQ(after.type, c.type_after);
      EXPECT_EQ(fs::exists(elsewhere), c.elsewhere_exists);
      if (c.elsewhere_exists) {
        EXPECT_EQ(read_text(elsewhere), "ajeno\n");
      }
      if (c.type_after == S_IFREG && !c.refused) {
        EXPECT_EQ(after.links, 1u);
      }
    }
  }
}

// A pipe that someone reads is refused as well, by what it is, and gets nothing.
TEST(OwnFileOpen, APipeWithAReaderGetsNothing) {
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.what);
    quelto::testing::TempDir temp{"quelto-own-file"};
    const fs::path name = temp / "terminal-99999.log";
    ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    const UniqueFd reader(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0);
    const auto opened = opener.open(name);
    EXPECT_FALSE(opened);
    if (!opened) {
      EXPECT_EQ(opened.error().root_cause(), kNotRegular);
    }
    char byte = 0;
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0);
  }
}

// A received file is created only where nothing has its name, a link included.
TEST(OwnFileOpen, ANewFileIsNeverMadeThroughALink) {
  quelto::testing::TempDir temp{"quelto-own-file"};
  const fs::path elsewhere = temp / "fuera.txt";
  fs::create_symlink(elsewhere, temp / "colgante.parcial");
  std::ofstream(temp / "ajeno.txt") << "ajeno\n";
  fs::create_symlink(temp / "ajeno.txt", temp / "enlace.parcial");
  EXPECT_FALSE(File::create_new(temp / "colgante.parcial"));
  EXPECT_FALSE(File::create_new(temp / "enlace.parcial"));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(read_text(temp / "ajeno.txt"), "ajeno\n");
  auto made = File::create_new(temp / "nuevo.parcial");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(lstat_of(temp / "nuevo.parcial").type, S_IFREG);
}

}  // namespace
}  // namespace quelto::platform
