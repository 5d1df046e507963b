// The platform pieces of installation: child processes, Windows argument quoting, the
// running program's own file, the elevation stand-in and the service-manager entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/command_runner.hpp"
#include "platform/elevation.hpp"
#include "platform/files.hpp"
#include "platform/folder_owner.hpp"
#include "platform/protected_folder.hpp"
#include "platform/running_program.hpp"
#include "platform/service_entry.hpp"
#include "support/temp_dir.hpp"
#include "windows_command_line.hpp"

namespace quelto::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using quelto::testing::parse_windows_command_line;

// Examples of the documented rules, read with a program name in front.
TEST(WindowsCommandLineReader, FollowsTheDocumentedExamples) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"(p "a b c" d e)", {"p", "a b c", "d", "e"}},
      {R"(p "ab\"c" "\\" d)", {"p", "ab\"c", "\\", "d"}},
      {R"(p a\\\b d"e f"g h)", {"p", R"(a\\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      {R"(p a"b"" c d)", {"p", "ab\" c d"}},
      {R"("C:\Program Files\x.exe" --a)", {R"(C:\Program Files\x.exe)", "--a"}},
  };
  for (const auto& [line, args] : cases) EXPECT_EQ(parse_windows_command_line(line), args) << line;
}

TEST(WindowsQuoting, QuotesOnlyWhatNeedsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(quote_windows_argument(argument), quoted) << argument;
  EXPECT_EQ(quote_windows_argument(R"(C:\ProgramData\Quelto)", true), R"("C:\ProgramData\Quelto")");
}

TEST(WindowsQuoting, EveryArgumentComesBackUnchanged) {
  const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      R"(C:\Program Files\Quelto\)",
      R"(say "hi")",
      R"(back\\"slash)",
      R"(trailing\\)",
      "tab\tand\vvertical",
      R"(binPath= "C:\Program Files\Quelto\quelto-agent.exe" --data-dir "C:\ProgramData\Quelto")",
      "ñandú ✓",
      R"(\\server\share\)",
      R"("")",
  };
  const std::string line = windows_command_line(R"(C:\Windows\System32\sc.exe)", args);
  auto parsed = parse_windows_command_line(line);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.front(), R"(C:\Windows\System32\sc.exe)");
  parsed.erase(parsed.begin());
  EXPECT_EQ(parsed, args) << line;
}

TEST(CommandRunner, CollectsBothOutputsAndTheExitCode) {
  const std::vector<std::string> args = {"-c", R"(printf '%s|' "$@"; printf 'to err' >&2; exit 3)", "sh", "a b", "",
                                         "x\"y"};
  auto run = system_command_runner().run("/bin/sh", args, "/");
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "a b||x\"y|");
  EXPECT_EQ(run->err, "to err");
}

TEST(CommandRunner, TheChildsInputIsClosed) {
  auto run = system_command_runner().run("/bin/cat", {}, "/");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "");
}

TEST(CommandRunner, AMissingProgramCannotBeStarted) {
  // As on Windows for a tool that is not in the system folder, which here has none.
  const fs::path folder = system_folder().value();
  EXPECT_TRUE(folder.is_absolute());
  auto run = system_command_runner().run(folder / "sc.exe", {}, folder);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().to_string(), HasSubstr("(os error 2)"));
}

TEST(CommandRunner, RunsOnlyAProgramNamedByItsAbsolutePathInTheFolderGiven) {
  const quelto::testing::TempDir dir("quelto-runner");
  // A program of that name in the working folder or on the way to it is never looked for.
  ASSERT_TRUE(write_file_atomic(dir / "sh", std::string_view("#!/bin/sh\necho plantado\n")));
  fs::permissions(dir / "sh", fs::perms::owner_all);
  for (const char* bare : {"sh", "./sh"}) {
    auto run = system_command_runner().run(bare, std::vector<std::string>{"-c", "true"}, dir.path());
    ASSERT_FALSE(run) << bare;
    EXPECT_EQ(run.error().to_string(), std::string("el programa no se nombra por su ruta completa: ") + bare);
  }
  auto run = system_command_runner().run("/bin/sh", std::vector<std::string>{"-c", "pwd"}, dir.path());
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->out, dir.path().string() + "\n");
}

TEST(CommandRunner, AChildThatOutlivesTheLimitIsKilledWithItsChildren) {
  const quelto::testing::TempDir dir("quelto-runner");
  const fs::path marker = dir / "marker";
  auto runner = make_command_runner(std::chrono::milliseconds(300));
  // The grandchild would write the marker after two seconds if it survived its group.
  const std::vector<std::string> args = {"-c", "(sleep 2; touch '" + marker.string() + "') & sleep 30"};
  auto run = runner->run("/bin/sh", args, "/");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(), "/bin/sh no terminó en 0.3 segundos");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(CurrentExecutable, IsThisTestBinary) {
  const auto path = current_executable();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "unit_service_tools");
}

TEST(ElevationStandIn, NeverElevatedAndEveryRequestRefused) {
  EXPECT_FALSE(system_elevation().is_elevated());
  EXPECT_FALSE(system_elevation().request_elevated_start("/bin/true", "--instalar"));
}

// Run by the test below in a copy of this binary, whose file it replaces before or after
// holding it, as a user who can write the folder it was started from would.
TEST(RunningProgram, ChildCopiesItselfAfterItsFileWasReplaced) {
  const char* program = std::getenv("QUELTO_PRUEBA_PROGRAMA");
  const char* copy = std::getenv("QUELTO_PRUEBA_COPIA");
  const char* when = std::getenv("QUELTO_PRUEBA_CAMBIO");
  if (program == nullptr || copy == nullptr || when == nullptr) GTEST_SKIP() << "started by TheCopyIsTheProgramThatRuns";
  const auto replace = [&] {
    fs::rename(program, std::string(program) + ".viejo");
    ASSERT_TRUE(write_file_atomic(program, std::string_view("impostor")));
  };
  if (std::string_view(when) == "antes") replace();
  auto held = hold_running_program();
  ASSERT_TRUE(held) << held.error().to_string();
  if (std::string_view(when) == "despues") replace();
  ASSERT_TRUE((*held)->copy_to(copy));
  // An older copy is replaced.
  ASSERT_TRUE((*held)->copy_to(copy));
}

TEST(RunningProgram, TheCopyIsTheProgramThatRunsWhateverHasItsNameNow) {
  const quelto::testing::TempDir dir("quelto-running");
  const fs::path self = current_executable().value();
  const std::string original = read_file(self).value();
  for (const char* when : {"antes", "despues"}) {
    SCOPED_TRACE(when);
    const fs::path program = dir / (std::string("agente-") + when);
    const fs::path copy = dir / (std::string("copia-") + when);
    fs::copy_file(self, program);
    ASSERT_TRUE(write_file_atomic(copy, std::string_view("una copia anterior")));
    ::setenv("QUELTO_PRUEBA_PROGRAMA", program.c_str(), 1);
    ::setenv("QUELTO_PRUEBA_COPIA", copy.c_str(), 1);
    ::setenv("QUELTO_PRUEBA_CAMBIO", when, 1);
    auto run = system_command_runner().run(
        program, std::vector<std::string>{"--gtest_filter=RunningProgram.ChildCopiesItselfAfterItsFileWasReplaced"},
        dir.path());
    ::unsetenv("QUELTO_PRUEBA_PROGRAMA");
    ::unsetenv("QUELTO_PRUEBA_COPIA");
    ::unsetenv("QUELTO_PRUEBA_CAMBIO");
    ASSERT_TRUE(run) << run.error().to_string();
    ASSERT_EQ(run->exit_code, 0) << run->out;
    ASSERT_THAT(run->out, HasSubstr("[  PASSED  ] 1 test."));
    EXPECT_EQ(read_file(program).value(), "impostor");
    EXPECT_TRUE(read_file(copy).value() == original) << "the copy is not the program that ran";
  }
}

TEST(ServiceEntry, WithoutAServiceManagerTheBodyRunsDirectlyAsAConsoleRun) {
  int runs = 0;
  EXPECT_EQ(run_under_service_manager("Quelto",
                                      [&](ProcessRole role) {
                                        EXPECT_EQ(role, ProcessRole::console);
                                        return ++runs, 7;
                                      }),
            7);
  EXPECT_EQ(runs, 1);
}

// Root stands for SYSTEM and the administrators; the group's and everyone's rights are
// entries for other accounts.
TEST(FolderAccessStandIn, ReadsTheFolderItselfAsOwnerAndEntries) {
  quelto::testing::TempDir dir{"quelto-owner"};
  const bool root = ::geteuid() == 0;
  const auto full = [](FolderOwner account, bool whole) {
    return std::tuple(account, true, whole, true, false);
  };
  struct Case {
    fs::perms perms;
    std::vector<std::tuple<FolderOwner, bool, bool, bool, bool>> entries;  // as root
  };
  const Case cases[] = {
      {fs::perms::owner_all, {full(FolderOwner::system, true), full(FolderOwner::administrators, true)}},
      {fs::perms::owner_all | fs::perms::group_read,
       {full(FolderOwner::system, true), full(FolderOwner::administrators, true), full(FolderOwner::other, false)}},
      {fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_all,
       {full(FolderOwner::system, false), full(FolderOwner::administrators, false), full(FolderOwner::other, true)}},
      {fs::perms::none, {}},
  };
  for (const Case& c : cases) {
    fs::permissions(dir.path(), c.perms);
    auto access = system_folder_access().access_of(dir.path());
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_TRUE(access) << access.error().to_string();
    EXPECT_EQ(access->owner, root ? FolderOwner::administrators : FolderOwner::other);
    EXPECT_TRUE(access->protected_from_inheritance);
    std::vector<std::tuple<FolderOwner, bool, bool, bool, bool>> entries;
    for (const AccessEntry& e : access->entries) {
      entries.emplace_back(e.account, e.allows, e.full_control, e.for_contents, e.inherited);
    }
    if (root) {
      EXPECT_EQ(entries, c.entries) << static_cast<int>(c.perms);
    } else if (!c.entries.empty()) {
      EXPECT_EQ(std::get<0>(entries.front()), FolderOwner::other);
    }
  }
  // The thing itself: a link, even to a folder, and a file are no folder to read.
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(write_file_atomic(dir / "file", std::string_view("x")));
  for (const char* name : {"link", "file", "no"}) EXPECT_FALSE(system_folder_access().access_of(dir / name)) << name;
  EXPECT_THAT(system_folder_access().access_of(dir / "no").error().to_string(), HasSubstr("os error 2"));
}

// Links are this machine's reparse points: never followed, never taken for what they lead to.
TEST(ProtectedFoldersStandIn, AnswersForTheThingItselfAndNeverReplaces) {
  const quelto::testing::TempDir dir{"quelto-protected"};
  ProtectedFolders& folders = system_protected_folders();
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_TRUE(write_file_atomic(dir / "file", std::string_view("x")));

  const std::pair<const char*, NodeKind> kinds[] = {
      {"missing", NodeKind::missing}, {"target", NodeKind::folder},          {"file", NodeKind::file},
      {"link", NodeKind::reparse_point}, {"dangling", NodeKind::reparse_point},
  };
  for (const auto& [name, kind] : kinds) EXPECT_EQ(folders.kind_of(dir / name).value(), kind) << name;
  EXPECT_FALSE(folders.kind_of(dir / "file" / "below"));  // not a folder on the way

  // Made for its owner alone; any name already taken, a dangling link too, is reported.
  EXPECT_EQ(folders.create(dir / "made").value(), Creation::created);
  EXPECT_EQ(fs::status(dir / "made").permissions(), fs::perms::owner_all);
  for (const char* taken : {"made", "target", "file", "link", "dangling"}) {
    EXPECT_EQ(folders.create(dir / taken).value(), Creation::name_taken) << taken;
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_FALSE(folders.create(dir / "missing" / "below"));

  // A move to a taken name moves nothing; a link moves itself.
  EXPECT_FALSE(folders.move_if_free(dir / "file", dir / "dangling").value());
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(read_file(dir / "file").value(), "x");
  EXPECT_TRUE(folders.move_if_free(dir / "link", dir / "link.apartado").value());
  EXPECT_TRUE(fs::is_symlink(dir / "link.apartado"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "target")));
  EXPECT_FALSE(folders.move_if_free(dir / "missing", dir / "elsewhere"));

  auto entries = folders.entries_of(dir.path());
  ASSERT_TRUE(entries);
  std::map<std::string, NodeKind> listed;
  for (const auto& entry : *entries) listed[entry.name] = entry.kind;
  EXPECT_EQ(listed, (std::map<std::string, NodeKind>{{"dangling", NodeKind::reparse_point},
                                                     {"file", NodeKind::file},
                                                     {"link.apartado", NodeKind::reparse_point},
                                                     {"made", NodeKind::folder},
                                                     {"target", NodeKind::folder}}));
  // A link is not listed through.
  EXPECT_FALSE(folders.entries_of(dir / "link.apartado"));
}

// A reset leaves the entry itself its owner's alone: the group's and everyone's rights and
// any ACL go, nothing below a folder is reached, and a link is neither changed nor followed.
TEST(ProtectedFoldersStandIn, AResetChangesTheEntryItselfAndNeverALinkOrWhatItLeadsTo) {
  const quelto::testing::TempDir dir{"quelto-reset"};
  ProtectedFolders& folders = system_protected_folders();
  fs::create_directories(dir / "carpeta");
  ASSERT_TRUE(write_file_atomic(dir / "carpeta" / "dentro.txt", std::string_view("x")));
  ASSERT_TRUE(write_file_atomic(dir / "archivo", std::string_view("x")));
  fs::create_directories(dir / "destino");
  fs::create_directory_symlink(dir / "destino", dir / "enlace");
  for (const char* name : {"carpeta", "carpeta/dentro.txt", "archivo", "destino"}) {
    fs::permissions(dir / name, fs::perms::all);
  }
  // A default ACL, which every new entry would take: version 2, then the owner's, the
  // group's and everyone's entries (tag, rights, id).
  const unsigned char acl[] = {2, 0, 0, 0, 0x01, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,
                               0x04, 0, 5, 0, 0xff, 0xff, 0xff, 0xff, 0x20, 0, 5, 0, 0xff, 0xff, 0xff, 0xff};
  const bool with_acl = ::setxattr((dir / "carpeta").c_str(), "system.posix_acl_default", acl, sizeof acl, 0) == 0;

  auto folder = folders.reset_access(dir / "carpeta");
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(folder->name, "carpeta");
  EXPECT_EQ(folder->kind, NodeKind::folder);
  EXPECT_EQ(fs::status(dir / "carpeta").permissions(), fs::perms::owner_all);
  if (with_acl) {
    EXPECT_LT(::getxattr((dir / "carpeta").c_str(), "system.posix_acl_default", nullptr, 0), 0);
  }
  EXPECT_EQ(fs::status(dir / "carpeta" / "dentro.txt").permissions(), fs::perms::all) << "nothing below";
  if (::geteuid() == 0) {  // root's: the administrators' and SYSTEM's
    auto access = system_folder_access().access_of(dir / "carpeta");
    ASSERT_TRUE(access);
    EXPECT_EQ(std::ranges::count(access->entries, FolderOwner::other, &AccessEntry::account), 0);
  }

  auto file = folders.reset_access(dir / "archivo");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->kind, NodeKind::file);
  EXPECT_EQ(file->links, 1u);
  EXPECT_EQ(fs::status(dir / "archivo").permissions(), fs::perms::owner_all);

  auto link = folders.reset_access(dir / "enlace");
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_EQ(link->kind, NodeKind::reparse_point);
  EXPECT_EQ(fs::status(dir / "destino").permissions(), fs::perms::all) << "not followed";

  EXPECT_THAT(folders.reset_access(dir / "falta").error().to_string(), HasSubstr("os error 2"));
}

}  // namespace
}  // namespace quelto::platform
