#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/session/bulk_text.hpp"
#include "agent/session/transcript.hpp"
#include "bulk_fixture.hpp"
#include "platform/command_runner.hpp"
#include "support/planted_link.hpp"

namespace quelto::agent::session {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

class TranscriptTest : public ::testing::Test {
 protected:
  std::unique_ptr<TerminalTranscript> open(std::string_view term_id = "t1", bool elevated = false) {
    return open_transcript(data.path(), term_id, "123456789", elevated, clock).value();
  }
  std::string file() const { return read_text(data.path() / "auditoria" / transcript_file_name(clock.now_unix_ms())); }

  TempDir data;
  ManualWallClock clock{1'797'206'400'000};  // 2026-12-14 00:00 UTC
};

TEST_F(TranscriptTest, FileNameIsTheDayNumber) {
  EXPECT_EQ(transcript_file_name(1'797'206'400'000), "terminal-20801.log");
  EXPECT_EQ(transcript_file_name(86'399'999), "terminal-0.log");
}

TEST_F(TranscriptTest, HeaderNamesTheTerminalAndTheViewer) {
  open("t1", false);
  open("t2", true);
  EXPECT_EQ(file(),
            "[1797206400000] === sesión t1 abierta por 123456789 ===\n"
            "[1797206400000] === sesión t2 abierta por 123456789 (con privilegios del servicio) ===\n");
}

TEST_F(TranscriptTest, ControlCharactersInOutsideTextAreEscaped) {
  open("t\n[0] === falso ===\x1b[2J");
  EXPECT_EQ(file(), "[1797206400000] === sesión t\\n[0] === falso ===\\x1B[2J abierta por 123456789 ===\n");
  auto t = open("t");
  t->record_input(bytes("a\xC2\x85" "b\xE2\x80\xA8" "c\r"));  // NEL and LINE SEPARATOR inside a line
  EXPECT_NE(file().find("] a\\u{0085}b\\u{2028}c\n"), std::string::npos);
}

TEST_F(TranscriptTest, RecordsTypedLinesAndInterrupts) {
  struct Case {
    std::vector<std::string> inputs;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"dir\r\n"}, {"dir"}},
      {{"\r\n"}, {}},
      {{"ab\x7f" "c\r"}, {"ac"}},
      {{"ab\b\b\b\r"}, {}},
      {{"ls\x1b[A\r"}, {"ls[A"}},
      {{"abc\x03"}, {"^C"}},
      {{"a\tb\r"}, {"ab"}},
      {{"d", "ir\r"}, {"dir"}},
      {{"\xC3\xA9\b\r"}, {"\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto t = open_transcript(dir.path(), "t", "v", false, clock).value();
    for (const auto& input : c.inputs) t->record_input(bytes(input));
    std::string expected = "[1797206400000] === sesión t abierta por v ===\n";
    for (const auto& line : c.lines) expected += "[1797206400000] " + line + "\n";
    EXPECT_EQ(read_text(dir.path() / "auditoria" / "terminal-20801.log"), expected) << c.inputs.front();
  }
}

TEST_F(TranscriptTest, KeepsTheDayOfOpening) {
  clock.set(1'797'206'400'000 - 1);  // one millisecond before midnight
  auto t = open("t");
  clock.advance(10ms);
  t->record_input(bytes("x\r"));
  const auto day_before = read_text(data.path() / "auditoria" / "terminal-20800.log");
  EXPECT_NE(day_before.find("[1797206400009] x\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "auditoria" / "terminal-20801.log"));
}

TEST_F(TranscriptTest, FailsWhenTheFolderCannotBeMade) {
  std::ofstream(data / "auditoria") << "no es una carpeta";
  auto t = open_transcript(data.path(), "t", "v", false, clock);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().outermost(), "creando " + (data / "auditoria").string());
}

// A link planted at the day's file is never written through: the terminal's transcript
// cannot open, the file elsewhere gets nothing and the link stays as it was.
TEST_F(TranscriptTest, NeverWritesThroughALinkAtTheDaysFile) {
  for (const auto& link : quelto::testing::kPlantedLinks) {
    SCOPED_TRACE(link.what);
    TempDir dir;
    const auto elsewhere = dir / "fuera.log";
    const auto name = dir / "auditoria" / "terminal-20801.log";
    quelto::testing::plant(link, elsewhere, name);

    const auto t = open_transcript(dir.path(), "t", "v", false, clock);

    EXPECT_FALSE(t);
    if (!t) {
      EXPECT_EQ(t.error().outermost(), "abriendo " + name.string());
      EXPECT_EQ(t.error().root_cause(), link.refused);
    }
    quelto::testing::expect_untouched(link, elsewhere, name);
  }
}

// What the viewer typed is the owner's business alone, whatever the umask.
TEST_F(TranscriptTest, TheFolderIsTheOwnersAlone) {
  const mode_t old = ::umask(022);
  const auto opened = open_transcript(data / "datos", "t", "v", false, clock);
  ::umask(old);
  ASSERT_TRUE(opened) << opened.error().to_string();
  for (const auto& folder : {data / "datos", data / "datos" / "auditoria"}) {
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

// The default shells start by their path under the system folder, never by a name that
// Windows would search for along the PATH; any other name is the viewer's, unchanged.
TEST(TerminalSettings, DefaultShellsStartFromTheSystemFolder) {
  struct Case {
    std::string_view shell;
    std::string program;
  };
  const Case cases[] = {
      {"", "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
      {"default", "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
      {"powershell", "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
      {"cmd", "C:/Windows/System32/cmd.exe"},
      {"CMD", "CMD"},
      {"Powershell", "Powershell"},
      {"cmd.exe", "cmd.exe"},
      {"powershell.exe", "powershell.exe"},
      {"bash", "bash"},
      {"D:/herramientas/shell.exe", "D:/herramientas/shell.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_program(c.shell, "C:/Windows/System32"), c.program) << c.shell;

  // This machine's stand-in starts /bin/sh for those two paths alone.
  const std::filesystem::path folder = platform::system_folder().value();
  for (const std::string_view shell : {"", "default", "powershell", "cmd"}) {
    EXPECT_EQ(platform::native_shell_program(shell_program(shell, folder)), "/bin/sh") << shell;
  }
  for (const std::string program : {"powershell.exe", "cmd.exe", "bash", "/usr/sbin/cmd", "/bin/cmd.exe"}) {
    EXPECT_EQ(platform::native_shell_program(program), program);
  }
}

TEST(TerminalSettings, SizesAndEnvironment) {
  EXPECT_EQ(clamp_cells(0), 1);
  EXPECT_EQ(clamp_cells(1000), 1000);
  EXPECT_EQ(clamp_cells(1001), 1000);
  EXPECT_EQ(clamp_cells(65535), 1000);

  using Vars = std::vector<platform::EnvironmentVariable>;
  auto value = [](const Vars& vars, std::string_view name) {
    for (const auto& v : vars) if (v.name == name) return v.value;
    return std::string("<none>");
  };
  const Vars own{{"PATH", "agente"}, {"USERNAME", "yo"}, {"TERM", "dumb"}};
  auto env = build_terminal_environment(own, {{"Path", "A"}, {"USERNAME", "maquina"}, {"TERM", "vt100"}}, {{"PATH", "B"}});
  EXPECT_EQ(value(env, "Path"), "A;B");  // the machine's name replaces the agent's
  EXPECT_EQ(value(env, "PATH"), "<none>");
  EXPECT_EQ(value(env, "USERNAME"), "yo");
  EXPECT_EQ(value(env, "TERM"), "xterm-256color");
  env = build_terminal_environment(own, {}, {{"path", "B"}, {"EDITOR", "vi"}});
  EXPECT_EQ(value(env, "PATH"), "agente;B");
  EXPECT_EQ(value(env, "EDITOR"), "vi");
  env = build_terminal_environment({}, {}, {{"Path", "B"}});
  EXPECT_EQ(value(env, "Path"), "B");
}

// Names are one variable when their Unicode simple lower-case forms agree (pairs checked
// against Python's per-character str.lower()).
TEST(TerminalSettings, VariableNamesMatchUnderUnicodeLowerCase) {
  struct Case {
    std::string own, machine;
    bool same;
  };
  const std::vector<Case> cases = {
      {"\xC3\x84" "BC", "\xC3\xA4" "bc", true},                               // ÄBC, äbc
      {"\xCE\x94\xCE\x88\xCE\x9B\xCE\xA4\xCE\x91", "\xCE\xB4\xCE\xAD\xCE\xBB\xCF\x84\xCE\xB1", true},  // ΔΈΛΤΑ, δέλτα
      {"\xC7\x85", "\xC7\x86", true},                                         // ǅ, ǆ
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},                               // fullwidth A, a
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},                     // Deseret
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0", true},                               // Cherokee
      {"\xE2\x84\xAA", "k", true},                                             // Kelvin sign
      {"\xE1\xBA\x9E", "\xC3\x9F", true},                                    // ẞ, ß
      {"\xC4\xB0", "i", true},                                                  // İ: its simple mapping
      {"\xCE\xA3", "\xCF\x82", false},                                        // Σ, ς: no final-sigma context
      {"\xC3\x9F", "ss", false},                                                // ß, ss: no full folding
      {"\xC3\x84", "A\xCC\x88", false},                                       // composed and decomposed differ
  };
  for (const auto& c : cases) {
    const auto env = build_terminal_environment({{c.own, "agente"}}, {{c.machine, "maquina"}}, {});
    const std::size_t expected = c.same ? 2u : 3u;  // with TERM
    ASSERT_EQ(env.size(), expected) << c.own << " / " << c.machine;
    if (c.same) {
      EXPECT_EQ(env[0].name, c.machine);
      EXPECT_EQ(env[0].value, "maquina");
    }
  }
}

// ---------------------------------------------------------------- live shells

class LiveTerminalTest : public ::testing::Test {
 protected:
  LiveTerminalTest() {
    work = std::thread([this] { io.run(); });
  }
  ~LiveTerminalTest() override {
    table.reset();
    output->shut_down();
    guard.reset();
    work.join();
    // Reader threads are detached and hold the queue until they end; the queue must go
    // before the io_context its channel belongs to.
    for (int i = 0; i < 1000 && output.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  }

  // Collects the output of `term_id` until `pred` holds on it or the time is up; an exit
  // item is recorded in `exit`.
  std::string collect(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(seen) && std::chrono::steady_clock::now() < deadline) {
      auto item = output->try_receive();
      if (!item) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (!table->take_output(*item)) continue;
      if (item->kind == TerminalOutput::Kind::data) {
        seen.append(item->data.begin(), item->data.end());
      } else {
        exited = true;
        exit_code = item->exit_code;
      }
    }
    return seen;
  }
  bool wait_exit(std::chrono::milliseconds limit = 5s) {
    collect([&](const std::string&) { return exited; }, limit);
    return exited;
  }
  void type(std::string_view text, std::string_view term = "t1") { ASSERT_TRUE(table->write_input(term, bytes(text))); }
  TerminalRequest request(std::string shell = "", std::string term = "t1") { return {term, shell, 80, 24, false}; }

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread work;
  TempDir data;
  std::shared_ptr<TerminalOutputQueue> output = std::make_shared<TerminalOutputQueue>(io.get_executor(), kTerminalOutputCapacity);
  std::optional<TerminalTable> table{TerminalContext{data.path(), "123456789", data.path(), output}};
  std::string seen;
  bool exited = false;
  std::optional<std::uint32_t> exit_code;
};

TEST_F(LiveTerminalTest, RunsAShellEchoesResizesAndExits) {
  auto pid = table->open(request());
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_GT(*pid, 0u);
  type("echo hola-$((40+2))\r");
  EXPECT_NE(collect([](const std::string& s) { return s.find("hola-42") != std::string::npos; }).find("hola-42"), std::string::npos);

  ASSERT_TRUE(table->resize("t1", 0, 5000));  // clamped to 1 x 1000
  type("stty size\r");
  EXPECT_NE(collect([](const std::string& s) { return s.find("1000 1") != std::string::npos; }).find("1000 1"), std::string::npos);

  type("sleep 30\r");
  std::this_thread::sleep_for(200ms);
  type("\x03");
  type("exit 7\r");
  ASSERT_TRUE(wait_exit());
  EXPECT_EQ(exit_code, 7u);
  EXPECT_EQ(table->size(), 0u);  // the exit removed it

  const auto transcript = read_text(data / "auditoria" / transcript_file_name(system_wall_clock().now_unix_ms()));
  EXPECT_NE(transcript.find("] echo hola-$((40+2))\n"), std::string::npos);
  EXPECT_NE(transcript.find("] ^C\n"), std::string::npos);
  EXPECT_NE(transcript.find("] exit 7\n"), std::string::npos);
  EXPECT_EQ(transcript.find("hola-42"), std::string::npos);  // output is never recorded
}

TEST_F(LiveTerminalTest, StartsInTheWorkingFolderWithTheBuiltEnvironment) {
  ASSERT_TRUE(table->open(request()));
  type("pwd; echo \"T=$TERM\"\r");
  collect([](const std::string& s) { return s.find("T=xterm-256color") != std::string::npos; });
  EXPECT_NE(seen.find(data.path().string()), std::string::npos);
  EXPECT_NE(seen.find("T=xterm-256color"), std::string::npos);
}

// A "powershell.exe" and a "cmd.exe" planted in a folder of the PATH.
class PlantedShellsTest : public LiveTerminalTest {
 protected:
  PlantedShellsTest() {
    for (const char* name : {"powershell.exe", "cmd.exe"}) {
      std::ofstream(planted / name) << "#!/bin/sh\necho plantado\nexec /bin/sh\n";
      std::filesystem::permissions(planted / name, std::filesystem::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    if (path != nullptr) old_path = path;
    ::setenv("PATH", (planted.path().string() + ":" + old_path.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~PlantedShellsTest() override {
    if (old_path) ::setenv("PATH", old_path->c_str(), 1);
    else ::unsetenv("PATH");
  }
  // Opens `shell` as `term` and collects its output until it answers a command.
  std::string answer_of(std::string shell, std::string term) {
    seen.clear();
    EXPECT_TRUE(table->open(request(std::move(shell), term)));
    type("echo propia-$((6*7))\r", term);
    collect([](const std::string& s) { return s.find("propia-42") != std::string::npos; });
    EXPECT_TRUE(table->close(term));
    return seen;
  }

  TempDir planted;
  std::optional<std::string> old_path;
};

TEST_F(PlantedShellsTest, NeverStandInForTheDefaultShells) {
  for (const std::string shell : {"", "default", "powershell", "cmd"}) {
    const std::string output = answer_of(shell, "t-" + shell);
    EXPECT_NE(output.find("propia-42"), std::string::npos) << shell;
    EXPECT_EQ(output.find("plantado"), std::string::npos) << shell;
  }
  // A viewer who names the program gets what the PATH gives, as on Windows.
  EXPECT_NE(answer_of("cmd.exe", "t-cmd.exe").find("plantado"), std::string::npos);
}

TEST_F(LiveTerminalTest, AProgramThatCannotBeFoundFailsToOpen) {
  auto pid = table->open(request("no-existe-este-programa"));
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().outermost(), "no se pudo arrancar la shell");
  EXPECT_EQ(table->size(), 0u);
}

TEST_F(LiveTerminalTest, ClosingWhileOutputFloodsNeverWaits) {
  ASSERT_TRUE(table->open(request()));
  type("yes flood\r");
  // Nobody drains: the reader fills the queue and blocks on it.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(table->close("t1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Once drained, the old terminal's end still arrives (for the viewer's term.close).
  EXPECT_TRUE(wait_exit(10s));
}

TEST_F(LiveTerminalTest, TypingIntoABusyShellNeverBlocks) {
  ASSERT_TRUE(table->open(request()));
  // Out of canonical mode the line discipline stops taking bytes once its buffer is full
  // instead of dropping them, so the shell's input really backs up.
  type("stty -icanon -echo; sleep 5\r");
  std::this_thread::sleep_for(300ms);
  const std::string burst(200'000, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) (void)table->write_input("t1", bytes(burst));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Far more than the shell takes: refused, not held.
  Status last;
  for (int i = 0; i < 20 && last; ++i) last = table->write_input("t1", bytes(burst));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().outermost(), "escribiendo en la terminal");
}

TEST_F(LiveTerminalTest, AReplacedTerminalsLateOutputNeverReachesTheNewOne) {
  ASSERT_TRUE(table->open(request()));
  type("echo viejo\r");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(table->open(request()));  // same id: replaces and closes the first
  type("echo nuevo\r");
  collect([](const std::string& s) { return s.find("nuevo") != std::string::npos; });
  std::this_thread::sleep_for(300ms);
  collect([](const std::string&) { return false; }, 300ms);
  EXPECT_EQ(seen.find("viejo"), std::string::npos);
  EXPECT_FALSE(exited);  // the old terminal's exit was not taken for the new one's
  EXPECT_TRUE(table->contains("t1"));
  type("exit\r");
  EXPECT_TRUE(wait_exit());
}

TEST_F(LiveTerminalTest, EndingTheQueueReleasesABlockedReader) {
  // A full queue that nobody drains: the reader blocks on its first send.
  for (TerminalOutput filler{TerminalOutput::Kind::data, "x", 0, {'x'}, {}}; output->try_send(filler);) {
  }
  ASSERT_TRUE(table->open(request()));
  type("yes flood\r");
  std::this_thread::sleep_for(100ms);
  output->shut_down();  // the session is gone
  table->close_all();   // must not wait either
  table.reset();
  // The reader is the last holder of the queue besides this test: it lets go once its
  // blocked send has been released and it has ended.
  for (int i = 0; i < 1000 && output.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(output.use_count(), 1);
}

// The zombie children of this process (shells that ended and were never waited for).
int zombie_children() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    count += state == "Z" && ppid == self;
  }
  return count;
}

TEST_F(LiveTerminalTest, AShellStartedByAFailedOpenIsEndedAndWaitedFor) {
  ASSERT_EQ(zombie_children(), 0);
  std::ofstream(data / "auditoria") << "no es una carpeta";  // the transcript cannot open
  auto pid = table->open(request());
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().outermost(), "creando " + (data / "auditoria").string());
  EXPECT_EQ(table->size(), 0u);
  for (int i = 0; i < 500 && zombie_children() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace quelto::agent::session
