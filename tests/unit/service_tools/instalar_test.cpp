#include "agent/instalar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/log.hpp"
#include "crypto/credentials.hpp"
#include "crypto/identity.hpp"
#include "platform/files.hpp"
#include "platform/protected_folder.hpp"
#include "support/stdout_pipe.hpp"
#include "support/temp_dir.hpp"
#include "unit/agent/fake_environment.hpp"
#include "windows_command_line.hpp"

namespace quelto::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kSignal = "wss://señal.test/ws";
constexpr std::string_view kUpdates = "https://updates.test/quelto-agent.exe.manifiesto.json";

std::string box() {
  std::string line = "  ";
  for (int i = 0; i < 60; ++i) line += "\u2500";
  return line;
}

// What the installation did, in order: each tool run and each pause.
struct Journal {
  std::vector<std::string> events;
};

// Records every run; answers from a table keyed by the tool and its operation
// ("sc create", "icacls /reset"), exit code 0 with no output otherwise.
class RecordingRunner final : public platform::CommandRunner {
 public:
  explicit RecordingRunner(Journal& journal) : journal_(journal) {}

  Result<platform::CommandOutput> run(const fs::path& path, std::span<const std::string> args,
                                      const fs::path& working_folder) override {
    const std::string program = path.stem().string();
    // Every tool is started by its absolute path in the system folder, never by its bare
    // name, which Windows would look for beside the installer first.
    EXPECT_EQ(path, system_folder / (program + ".exe"));
    EXPECT_EQ(working_folder, system_folder);
    runs.push_back({program, {args.begin(), args.end()}, path, working_folder});
    const std::string key = program + " " + (program == "icacls" && args.size() > 1 ? args[1] : args[0]);
    journal_.events.push_back(key);
    if (on_run) on_run(key);
    if (const auto it = not_started.find(key); it != not_started.end()) return fail(it->second);
    if (const auto it = answers.find(key); it != answers.end()) return it->second;
    return platform::CommandOutput{};
  }

  struct Run {
    std::string program;  // the tool: "sc", "icacls"
    std::vector<std::string> args;
    fs::path path;  // as started
    fs::path working_folder;
  };
  std::vector<Run> runs;
  std::map<std::string, platform::CommandOutput> answers;
  std::map<std::string, std::string> not_started;
  std::function<void(const std::string&)> on_run;
  fs::path system_folder;

 private:
  Journal& journal_;
};

// The running program as the installation holds it: its content as it was when it was
// held, whatever has its name later.
class HeldProgram final : public platform::RunningProgram {
 public:
  HeldProgram(fs::path path, std::string content, Journal& journal)
      : path_(std::move(path)), content_(std::move(content)), journal_(journal) {}
  const fs::path& path() const override { return path_; }
  Status copy_to(const fs::path& to) override {
    journal_.events.push_back("copiar programa");
    return platform::write_file_atomic(to, std::string_view(content_));
  }

 private:
  fs::path path_;
  std::string content_;
  Journal& journal_;
};

class RecordingElevation final : public platform::Elevation {
 public:
  bool is_elevated() override { return elevated; }
  bool request_elevated_start(const fs::path& executable, std::string_view parameters) override {
    requests.emplace_back(executable, std::string(parameters));
    return grant;
  }
  bool elevated = true;
  bool grant = true;
  std::vector<std::pair<fs::path, std::string>> requests;
};

// Answers who owns the data folder; asked only for a folder that is already there.
class FakeFolderOwners final : public platform::FolderOwners {
 public:
  explicit FakeFolderOwners(Journal& journal) : journal_(journal) {}
  Result<platform::FolderOwner> owner_of(const fs::path& folder) override {
    asked.push_back(folder);
    journal_.events.push_back("dueño " + folder.filename().string());
    if (error) return fail(*error);
    return owner;
  }
  platform::FolderOwner owner = platform::FolderOwner::administrators;
  std::optional<std::string> error;
  std::vector<fs::path> asked;

 private:
  Journal& journal_;
};

// This machine's folder operations, recorded ("mirar Quelto", "crear Quelto", "apartar
// auditoria → auditoria.apartado", "listar Quelto"), with failures, paths that stand for Windows junctions (a
// real folder here, a reparse point to the installer), and a hook that runs just before an
// operation, for what another account does at that moment.
class RecordingFolders final : public platform::ProtectedFolders {
 public:
  explicit RecordingFolders(Journal& journal) : journal_(journal) {}

  Result<platform::NodeKind> kind_of(const fs::path& path) override {
    if (auto refused = record("mirar", path)) return fail(*refused);
    if (junctions.contains(path)) return platform::NodeKind::reparse_point;
    return real().kind_of(path);
  }
  Result<platform::Creation> create(const fs::path& folder) override {
    if (auto refused = record("crear", folder)) return fail(*refused);
    return real().create(folder);
  }
  Result<bool> move_if_free(const fs::path& from, const fs::path& to) override {
    if (auto refused = record("apartar", from)) return fail(*refused);
    auto moved = real().move_if_free(from, to);
    if (moved) journal_.events.back() += " → " + to.filename().string() + (*moved ? "" : " (ocupado)");
    return moved;
  }
  Result<std::vector<platform::NamedNode>> entries_of(const fs::path& folder) override {
    if (auto refused = record("listar", folder)) return fail(*refused);
    auto entries = real().entries_of(folder);
    if (entries) {
      for (auto& entry : *entries) {
        if (junctions.contains(folder / entry.name)) entry.kind = platform::NodeKind::reparse_point;
        // Whatever account runs the tests, the service's entries are the administrators'.
        const auto owner = entry_owners.find(entry.name);
        entry.owner = owner == entry_owners.end() ? platform::FolderOwner::administrators : owner->second;
      }
    }
    return entries;
  }

  std::map<std::string, std::string> failures;  // by key: "crear Quelto"
  std::function<void(const std::string&)> before;
  std::set<fs::path> junctions;
  std::map<std::string, platform::FolderOwner> entry_owners;  // by entry name

 private:
  static platform::ProtectedFolders& real() { return platform::system_protected_folders(); }
  std::optional<std::string> record(std::string_view operation, const fs::path& path) {
    const std::string key = std::string(operation) + " " + path.filename().string();
    journal_.events.push_back(key);
    if (before) before(key);
    if (const auto it = failures.find(key); it != failures.end()) return it->second;
    return std::nullopt;
  }
  Journal& journal_;
};

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    fs::create_directories(root_ / "descargas");
    EXPECT_TRUE(platform::write_file_atomic(downloaded_, std::string_view("agent 0.2.0")));
    runner_.system_folder = system_folder_;
  }

  fs::path program_dir() const { return root_ / "Archivos de programa" / "Quelto"; }
  fs::path installed() const { return program_dir() / "quelto-agent.exe"; }
  fs::path data_dir() const { return root_ / "ProgramData" / "Quelto"; }

  // The tool runs so far, without the pauses and the folder operations.
  std::vector<std::string> tool_runs() const {
    std::vector<std::string> runs;
    std::ranges::copy_if(journal_.events, std::back_inserter(runs),
                         [](const auto& e) { return e.starts_with("sc ") || e.starts_with("icacls "); });
    return runs;
  }
  // The journal without the pauses.
  std::vector<std::string> steps() const {
    std::vector<std::string> done;
    std::ranges::copy_if(journal_.events, std::back_inserter(done), [](const auto& e) {
      return !e.starts_with("pausa") && !e.ends_with("programa");
    });
    return done;
  }
  // Ready for another run of the installation.
  void start_over() {
    runner_.answers.clear();
    runner_.not_started.clear();
    runner_.runs.clear();
    folders_.failures.clear();
    journal_.events.clear();
    out_.str("");
    err_.str("");
    in_.clear();
    in_.str("\n");
  }
  // The names in a folder, links marked with "@".
  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string() + (entry.is_symlink() ? "@" : ""));
    }
    return names;
  }

  // The service writes its device ID after `polls` pauses of the wait (never when empty).
  void service_registers_after(std::optional<int> polls) { registers_after_ = polls; }

  // The seams of the real installation, with this fixture's stand-ins.
  InstallSeams default_seams(std::ostream* out = nullptr) {
    return InstallSeams{.environment = testing::fake_environment({}),
                        .elevation = elevation_,
                        .runner = runner_,
                        .owners = owners_,
                        .folders = folders_,
                        .current_executable = [this]() -> Result<fs::path> { return running_; },
                        .hold_running_program = [this]() -> Result<std::unique_ptr<platform::RunningProgram>> {
                          journal_.events.push_back("abrir programa");
                          if (hold_error_) return fail(*hold_error_);
                          auto content = platform::read_file(running_);
                          if (!content) return fail(std::move(content.error()));
                          return std::make_unique<HeldProgram>(running_, std::move(*content), journal_);
                        },
                        .system_folder = [this]() -> Result<fs::path> { return system_folder_; },
                        .out = out != nullptr ? *out : out_,
                        .err = err_,
                        .in = in_,
                        .clock = clock_,
                        .sleep = [](std::chrono::milliseconds) {}};
  }

  // `out`: where the dialogue goes, when not to `out_`.
  int install(std::ostream* out = nullptr) {
    InstallSeams seams = default_seams(out);
    seams.environment = testing::fake_environment({{"ProgramFiles", (root_ / "Archivos de programa").string()},
                                                   {"ProgramData", (root_ / "ProgramData").string()}});
    seams.sleep = [this](std::chrono::milliseconds pause) { pause_for(pause); };
    seams.kdf_params = crypto::kTrustTokenKdfParams;
    seams.service_signal = std::string(kSignal);
    seams.service_update_url = std::string(kUpdates);
    return run_installation(seams);
  }

  void pause_for(std::chrono::milliseconds pause) {
    journal_.events.push_back("pausa " + std::to_string(pause.count()));
    clock_.advance(pause);
    if (pause == kRegistrationPollPeriod && registers_after_ && ++polls_ == *registers_after_) {
      ASSERT_TRUE(platform::write_file_atomic(data_dir() / "device_id", std::string_view("123456789\n")));
    }
  }

  std::string password_shown() const { return password_shown_in(out_.str()); }
  static std::string password_shown_in(const std::string& text) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("Contraseña: +([a-z0-9]{32})\n"))) return "";
    return match[1];
  }
  std::string fingerprint() const {
    const auto identity = crypto::load_or_create_identity(data_dir()).value();
    return crypto::fingerprint_text(crypto::fingerprint_of(identity.identity.public_key()));
  }
  bool unattended_matches(const std::string& password) const {
    const auto credentials = crypto::load_credentials(data_dir(), crypto::kTrustTokenKdfParams).value();
    return credentials.unattended_verifier && crypto::verifier_matches(*credentials.unattended_verifier, password);
  }
  std::string rest_of_input() {
    std::string rest;
    std::getline(in_, rest, '\0');
    return rest;
  }

  std::string service_line() const {
    return "\"" + installed().string() + "\" --signal \"" + std::string(kSignal) + "\" --data-dir \"" +
           data_dir().string() + "\" --actualizaciones \"" + std::string(kUpdates) + "\"";
  }

  std::string expected_success_output(std::string_view dots, std::string_view password) const {
    return "\n  Instalando Quelto…\n\n"
           "  ✓ programa en " + program_dir().string() + "\n"
           "  ✓ datos en " + data_dir().string() + " (sólo SYSTEM y administradores)\n"
           "  ✓ credencial de acceso generada\n"
           "  ✓ servicio instalado, arranca con el equipo\n"
           "  · conectando al servidor" + std::string(dots) + "\n"
           "  ✓ el equipo se registró\n\n" +
           box() + "\n"
           "  Quelto quedó instalado y andando.\n\n"
           "  Pasale estos dos datos a quien te va a dar soporte:\n\n"
           "      Número de este equipo:  123 456 789\n"
           "      Contraseña:             " + std::string(password) + "\n\n"
           "  Y este código, para que confirme que es tu equipo y no otro:\n\n"
           "      " + fingerprint() + "\n\n"
           "  Anotalos ahora: la contraseña no se vuelve a mostrar.\n" +
           box() + "\n\n  Apretá Enter para cerrar.\n";
  }

  quelto::testing::TempDir temp_{"quelto-install"};
  const fs::path root_ = temp_.path();
  fs::path downloaded_ = root_ / "descargas" / "quelto-agent.exe";
  fs::path running_ = downloaded_;
  std::optional<std::string> hold_error_;
  const fs::path system_folder_ = root_ / "Windows" / "System32";
  Journal journal_;
  RecordingRunner runner_{journal_};
  RecordingElevation elevation_;
  FakeFolderOwners owners_{journal_};
  RecordingFolders folders_{journal_};
  ManualMonotonicClock clock_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_{"\nwhat follows\n"};
  std::optional<int> registers_after_ = 2;
  int polls_ = 0;
};

TEST_F(InstallTest, AFreshInstallationRunsEveryStepAndShowsTheAccessData) {
  // Tools a standard user left beside the installer in their Downloads folder.
  for (const char* tool : {"sc.exe", "icacls.exe"}) {
    ASSERT_TRUE(platform::write_file_atomic(root_ / "descargas" / tool, std::string_view("plantado")));
  }
  ASSERT_EQ(install(), 0) << err_.str();

  const std::string password = password_shown();
  ASSERT_EQ(password.size(), 32u) << out_.str();
  EXPECT_EQ(out_.str(), expected_success_output("..", password));
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(rest_of_input(), "what follows\n");  // one line read: the Enter

  EXPECT_EQ(platform::read_file(installed()).value(), "agent 0.2.0");
  EXPECT_TRUE(unattended_matches(password));
  EXPECT_TRUE(fs::exists(data_dir() / "device.key"));

  const std::string data = data_dir().string();
  using Run = RecordingRunner::Run;
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"sc", {"stop", "Quelto"}},
      {"sc", {"delete", "Quelto"}},
      {"sc", {"create", "Quelto", "binPath= " + service_line(), "start=", "auto", "DisplayName=", "Quelto - acceso remoto"}},
      {"sc", {"description", "Quelto", "Mantiene el equipo accesible para soporte. En reposo no captura ni transmite nada."}},
      {"sc", {"failure", "Quelto", "reset=", "86400", "actions=", "restart/5000/restart/10000/restart/30000"}},
      {"sc", {"start", "Quelto"}},
  };
  ASSERT_EQ(runner_.runs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Run& run = runner_.runs[i];
    EXPECT_EQ(run.program, expected[i].first);
    EXPECT_EQ(run.args, expected[i].second);
    // Each command line as Windows starts it gives the child its arguments back.
    EXPECT_EQ(run.path, system_folder_ / "sc.exe");
    auto parsed = quelto::testing::parse_windows_command_line(platform::windows_command_line(run.path.string(), run.args));
    parsed.erase(parsed.begin());
    EXPECT_EQ(parsed, run.args);
  }
  // The service manager reads the service's command line the same way.
  EXPECT_THAT(quelto::testing::parse_windows_command_line(service_line()),
              ElementsAre(installed().string(), "--signal", kSignal, "--data-dir", data, "--actualizaciones", kUpdates));
  // The program is held before anything is done, and copied from what was held. The data
  // folder is made with its restricted access (here: its owner's alone) by a creation that
  // fails on a taken name; it needs no owner question and no access change.
  EXPECT_THAT(journal_.events, ElementsAre("abrir programa", "sc stop", "copiar programa", "mirar Quelto", "crear Quelto",
                                           "sc delete", "pausa 2000",
                                           "sc create", "sc description", "sc failure", "sc start", "pausa 500",
                                           "pausa 500"));
  EXPECT_EQ(fs::status(data_dir()).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(elevation_.requests.empty());
  EXPECT_TRUE(owners_.asked.empty());
}

TEST_F(InstallTest, TheDialogueAndTheLogLinesComeOutInTheOrderTheyAreMade) {
  quelto::testing::StdoutInPipe pipe;
  auto reading = std::async(std::launch::async, [&] { return quelto::testing::read_to_end(pipe.read_end); });
  const int code = install(&log::console(log::ConsoleFlush::waits));
  log::init_from_environment();  // the writer goes, and what it held with it
  pipe.restore();
  const std::string text = quelto::testing::without_stamps(reading.get());
  ASSERT_EQ(code, 0);

  // Every text of the dialogue stands where it was made among the log lines of the steps.
  std::string expected = expected_success_output("..", password_shown_in(text));
  const auto insert_before = [&](std::string_view step, const std::string& line) {
    const auto at = expected.find(step);
    ASSERT_NE(at, std::string::npos) << step;
    expected.insert(at, line);
  };
  insert_before("  ✓ credencial de acceso generada", " INFO quelto_agent::credentials: acceso desatendido habilitado\n");
  insert_before("  ✓ servicio instalado", " INFO quelto_agent::identity: identidad nueva generada fingerprint=" +
                                             fingerprint() + "\n");
  EXPECT_EQ(text, expected);
}

TEST_F(InstallTest, TheServiceGetsTheBuiltInSignalingEndpoint) {
  const auto environment = testing::fake_environment({});
  EXPECT_EQ(default_seams().service_signal, default_config(environment).signal);
}

TEST(ServiceCommandLine, PlainQuotesAroundEveryValue) {
  EXPECT_EQ(service_command_line(R"(C:\Program Files\Quelto\quelto-agent.exe)", "wss://señal.example/ws",
                                 R"(C:\ProgramData\Quelto)", "https://u.example/quelto-agent.exe.manifiesto.json"),
            R"("C:\Program Files\Quelto\quelto-agent.exe" --signal "wss://señal.example/ws" --data-dir )"
            R"("C:\ProgramData\Quelto" --actualizaciones "https://u.example/quelto-agent.exe.manifiesto.json")");
  // Nothing to update from: the option is still there, with an empty value.
  EXPECT_THAT(service_command_line("C:\\q.exe", "wss://s/ws", "C:\\d", ""), ::testing::EndsWith(R"(--actualizaciones "")"));
}

TEST(InstallPaths, TheWindowsFoldersStandInForMissingVariables) {
  const auto defaults = install_paths(testing::fake_environment({}));
  EXPECT_EQ(defaults.program_dir, fs::path("C:\\Program Files") / "Quelto");
  EXPECT_EQ(defaults.executable, fs::path("C:\\Program Files") / "Quelto" / "quelto-agent.exe");
  EXPECT_EQ(defaults.data_dir, fs::path("C:\\ProgramData") / "Quelto");
  const auto set = install_paths(testing::fake_environment({{"ProgramFiles", "/pf"}, {"ProgramData", "/pd"}}));
  EXPECT_EQ(set.executable, fs::path("/pf/Quelto/quelto-agent.exe"));
  EXPECT_EQ(set.data_dir, fs::path("/pd/Quelto"));
}

TEST_F(InstallTest, AReinstallStopsTheServiceBeforeReplacingItsExecutable) {
  ASSERT_EQ(install(), 0);
  const std::string first_password = password_shown();
  const std::string first_fingerprint = fingerprint();

  ASSERT_TRUE(platform::write_file_atomic(downloaded_, std::string_view("agent 0.3.0")));
  // What the service kept meanwhile in the folder the first installation made.
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "trust.json", std::string_view(R"({"visor":[]})")));
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "lockout.json", std::string_view("{}")));
  for (const char* folder : {"auditoria", "descargas"}) {
    fs::create_directories(data_dir() / folder);
    ASSERT_TRUE(platform::write_file_atomic(data_dir() / folder / "sesiones-20000.log", std::string_view("ayer\n")));
  }
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "codigos.json.lock", std::string_view("")));
  start_over();
  // What the installed file holds at each step.
  runner_.on_run = [&](const std::string& key) {
    journal_.events.push_back(key + ": " + platform::read_file(installed()).value_or("?"));
  };
  ASSERT_EQ(install(), 0);

  // The folder itself is closed first (nothing inherited, two explicit grants, links not
  // followed); then what the service did not write moves aside; then the owner, then every
  // entry but never the folder itself goes back to inheriting from it alone.
  EXPECT_THAT(journal_.events,
              ElementsAre("abrir programa", "sc stop", "sc stop: agent 0.2.0", "pausa 2000", "copiar programa",
                          "mirar Quelto", "dueño Quelto", "icacls /inheritance:r", "icacls /inheritance:r: agent 0.3.0",
                          "listar Quelto", "apartar codigos.json.lock → codigos.json.lock.apartado",
                          "icacls /setowner", "icacls /setowner: agent 0.3.0", "icacls /reset",
                          "icacls /reset: agent 0.3.0", "sc delete", "sc delete: agent 0.3.0", "pausa 2000", "sc create",
                          "sc create: agent 0.3.0", "sc description", "sc description: agent 0.3.0", "sc failure",
                          "sc failure: agent 0.3.0", "sc start", "sc start: agent 0.3.0"));
  const std::string data = data_dir().string();
  const std::vector<std::vector<std::string>> access_runs = {
      {data, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/L", "/Q"},
      {data, "/setowner", "*S-1-5-32-544", "/T", "/L", "/Q"},
      {(data_dir() / "*").string(), "/reset", "/T", "/L", "/Q"},
  };
  std::vector<std::vector<std::string>> ran;
  for (const auto& run : runner_.runs) {
    if (run.program == "icacls") ran.push_back(run.args);
  }
  EXPECT_EQ(ran, access_runs);
  // The device ID of the first installation is there at the first read: no dot.
  const std::string password = password_shown();
  EXPECT_EQ(out_.str(), expected_success_output("", password));
  EXPECT_EQ(fingerprint(), first_fingerprint);
  EXPECT_NE(password, first_password);
  EXPECT_TRUE(unattended_matches(password));
  EXPECT_FALSE(unattended_matches(first_password));
  // The administrators' own folder: the store files and the service's own folders (the
  // audit trail, never rotated) stay where they are, the rest is kept under another name
  // that the service never uses.
  EXPECT_EQ(owners_.asked, std::vector<fs::path>{data_dir()});
  EXPECT_EQ(platform::read_file(data_dir() / "trust.json").value_or("?"), R"({"visor":[]})");
  EXPECT_EQ(platform::read_file(data_dir() / "lockout.json").value_or("?"), "{}");
  EXPECT_EQ(platform::read_file(data_dir() / "device_id").value_or("?"), "123456789\n");
  for (const char* folder : {"auditoria", "descargas"}) {
    EXPECT_EQ(platform::read_file(data_dir() / folder / "sesiones-20000.log").value_or("?"), "ayer\n") << folder;
  }
  EXPECT_EQ(names_in(data_dir()), (std::set<std::string>{"auditoria", "codigos.json.lock.apartado", "descargas",
                                                         "device.key", "device_id", "lockout.json", "trust.json",
                                                         "unattended.phc"}));
}

TEST_F(InstallTest, StartedFromTheInstalledPathNothingIsCopied) {
  fs::create_directories(program_dir());
  ASSERT_TRUE(platform::write_file_atomic(installed(), std::string_view("installed agent")));
  running_ = installed();
  ASSERT_EQ(install(), 0);
  EXPECT_EQ(platform::read_file(installed()).value(), "installed agent");
  EXPECT_THAT(journal_.events, ElementsAre("abrir programa", "sc stop", "mirar Quelto", "crear Quelto", "sc delete", "pausa 2000",
                                           "sc create", "sc description", "sc failure", "sc start", "pausa 500",
                                           "pausa 500"));
}

TEST_F(InstallTest, WhatIsCopiedIsTheProgramHeldFromTheStartNotWhatHasItsNameLater) {
  // Once the service is asked to stop, a user who can write the Downloads folder renames
  // the running installer and puts a program of their own at its path.
  runner_.on_run = [&](const std::string& key) {
    if (key != "sc stop") return;
    fs::rename(downloaded_, root_ / "descargas" / "viejo.exe");
    ASSERT_TRUE(platform::write_file_atomic(downloaded_, std::string_view("impostor")));
  };
  ASSERT_EQ(install(), 0) << err_.str();
  EXPECT_EQ(platform::read_file(installed()).value(), "agent 0.2.0");
}

TEST_F(InstallTest, AProgramThatCannotBeHeldInstallsNothing) {
  hold_error_ = "el archivo abierto no es el programa que corre";
  ASSERT_EQ(install(), 1);
  EXPECT_EQ(err_.str(),
            "\n  No se pudo instalar: no se pudo saber qué binario corre: el archivo abierto no es el programa que "
            "corre\n\n  Apretá Enter para cerrar.\n");
  EXPECT_EQ(out_.str(), "\n  Instalando Quelto…\n\n");
  EXPECT_THAT(journal_.events, ElementsAre("abrir programa"));
  EXPECT_FALSE(fs::exists(root_ / "Archivos de programa"));
  EXPECT_FALSE(fs::exists(root_ / "ProgramData"));
}

TEST_F(InstallTest, WithoutAdministratorRightsAnElevatedCopyIsRequested) {
  elevation_.elevated = false;
  ASSERT_EQ(install(), 0);
  EXPECT_EQ(out_.str(),
            "\n  Quelto necesita permisos de administrador para instalarse.\n  Windows va a pedir confirmación.\n\n");
  EXPECT_EQ(err_.str(), "");
  ASSERT_EQ(elevation_.requests.size(), 1u);
  EXPECT_EQ(elevation_.requests[0].first, downloaded_);
  EXPECT_EQ(elevation_.requests[0].second, "--instalar");
  EXPECT_TRUE(runner_.runs.empty());
  EXPECT_FALSE(fs::exists(root_ / "Archivos de programa"));
  EXPECT_EQ(rest_of_input(), "\nwhat follows\n");  // no Enter awaited
}

constexpr std::string_view kRefused =
    "\n  No se pudo instalar: no se pudo pedir permisos de administrador. Si apretaste «No» en el aviso de Windows, "
    "volvé a intentarlo.\n\n  Apretá Enter para cerrar.\n";

TEST_F(InstallTest, ARefusedElevationIsReportedAndAwaitsEnter) {
  elevation_.elevated = false;
  elevation_.grant = false;
  ASSERT_EQ(install(), 1);
  EXPECT_EQ(out_.str(),
            "\n  Quelto necesita permisos de administrador para instalarse.\n  Windows va a pedir confirmación.\n\n");
  EXPECT_EQ(err_.str(), kRefused);
  EXPECT_EQ(rest_of_input(), "what follows\n");
}

// On this machine: no elevation, no prompt; the installation ends before touching anything.
TEST_F(InstallTest, TheStandInsOfThisMachineStopAtTheElevationRequest) {
  class NoRuns final : public platform::CommandRunner {
    Result<platform::CommandOutput> run(const fs::path& program, std::span<const std::string>,
                                        const fs::path&) override {
      ADD_FAILURE() << "ran " << program;
      return fail("no");
    }
  } no_runs;
  const InstallSeams seams{
      .environment = testing::fake_environment({{"ProgramFiles", (root_ / "pf").string()},
                                                {"ProgramData", (root_ / "pd").string()}}),
      .elevation = platform::system_elevation(),
      .runner = no_runs,
      .owners = platform::system_folder_owners(),
      .folders = platform::system_protected_folders(),
      .current_executable = [] { return platform::current_executable(); },
      .hold_running_program = [] { return platform::hold_running_program(); },
      .system_folder = [] { return platform::system_folder(); },
      .out = out_,
      .err = err_,
      .in = in_,
      .clock = clock_,
      .sleep = [](std::chrono::milliseconds) { ADD_FAILURE() << "paused"; },
  };
  EXPECT_EQ(run_installation(seams), 1);
  EXPECT_EQ(err_.str(), kRefused);
  EXPECT_FALSE(fs::exists(root_ / "pf"));
  EXPECT_FALSE(fs::exists(root_ / "pd"));
}

TEST_F(InstallTest, AFailingServiceCreationEndsTheInstallationWithSCsOutput) {
  runner_.answers["sc create"] = {1072, "[SC] CreateService ERROR 1072:\n\nEl servicio está marcado para eliminación.\n", ""};
  ASSERT_EQ(install(), 1);
  EXPECT_EQ(err_.str(),
            "\n  No se pudo instalar: no se pudo crear el servicio: [SC] CreateService ERROR 1072:\n\nEl servicio está "
            "marcado para eliminación.\n\n\n  Apretá Enter para cerrar.\n");
  EXPECT_EQ(rest_of_input(), "what follows\n");
  EXPECT_EQ(journal_.events.back(), "sc create");
  // What was done stays done.
  EXPECT_TRUE(fs::exists(data_dir() / "unattended.phc"));
  EXPECT_TRUE(fs::exists(installed()));
}

TEST_F(InstallTest, ServiceToolFailuresCarryTheirContext) {
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"sc create", false, "creando el servicio: sin sc"},
      {"sc start", true, "el servicio quedó instalado pero no arrancó: [SC] StartService ERROR 1053\n"},
      {"sc start", false, "arrancando el servicio: sin sc"},
  };
  for (const auto& [key, started, error] : cases) {
    runner_.answers.clear();
    runner_.not_started.clear();
    err_.str("");
    in_.clear();
    in_.str("\n");
    if (started) {
      runner_.answers[key] = {2, "[SC] StartService ERROR 1053\n", ""};
    } else {
      runner_.not_started[key] = "sin sc";
    }
    EXPECT_EQ(install(), 1) << key;
    EXPECT_EQ(err_.str(), "\n  No se pudo instalar: " + error + "\n\n  Apretá Enter para cerrar.\n") << key;
  }
}

TEST_F(InstallTest, TheToolsWhoseResultDoesNotMatterNeverFailTheInstallation) {
  for (const char* key : {"sc delete", "sc description", "sc failure"}) runner_.not_started[key] = "sin sc";
  runner_.answers["sc stop"] = {1062, "[SC] ControlService ERROR 1062\n", ""};
  EXPECT_EQ(install(), 0) << err_.str();
}

// What a data folder is before the installation: none, another account's, or one the
// administrators own from an earlier installation (with a sub-folder and a store file).
enum class Found { nothing, foreign, administrators };

TEST_F(InstallTest, EachDataFolderStepMustWorkOrTheInstallationStops) {
  const std::string access = "ajustando los permisos del directorio de datos: ";
  const std::string closing = access + "dando acceso sólo a SYSTEM y administradores: ";
  const std::string owning = access + "haciendo dueños a los administradores: ";
  const std::string resetting = access + "quitando los permisos ajenos: ";
  struct Case {
    Found found;
    std::string key;  // the step that fails
    std::optional<platform::CommandOutput> answer;  // icacls: none when it cannot be started
    std::string error;
  };
  const std::string data = data_dir().string();
  const Case cases[] = {
      {Found::nothing, "mirar Quelto", std::nullopt, "leyendo el directorio de datos: sin acceso"},
      {Found::nothing, "crear Quelto", std::nullopt, "sin acceso"},
      {Found::foreign, "dueño Quelto", std::nullopt, "leyendo el dueño del directorio de datos: sin acceso"},
      {Found::foreign, "apartar Quelto", std::nullopt, "apartando " + data + ": sin acceso"},
      {Found::foreign, "crear Quelto", std::nullopt, "sin acceso"},
      {Found::administrators, "icacls /inheritance:r", std::nullopt, closing + "sin icacls"},
      {Found::administrators, "icacls /inheritance:r", platform::CommandOutput{87, "", ""},
       closing + "icacls terminó con el código 87"},
      {Found::administrators, "listar Quelto", std::nullopt, "leyendo el directorio de datos: sin acceso"},
      {Found::administrators, "apartar viejo", std::nullopt, "apartando " + (data_dir() / "viejo").string() + ": sin acceso"},
      {Found::administrators, "icacls /setowner", std::nullopt, owning + "sin icacls"},
      {Found::administrators, "icacls /setowner", platform::CommandOutput{5, "", "Acceso denegado \xff\r\n"},
       owning + "Acceso denegado \uFFFD"},
      {Found::administrators, "icacls /reset", std::nullopt, resetting + "sin icacls"},
      {Found::administrators, "icacls /reset", platform::CommandOutput{1, "Se procesaron 0 archivos; error en 1 archivos\r\n", ""},
       resetting + "Se procesaron 0 archivos; error en 1 archivos"},
  };
  const std::map<Found, std::vector<std::string>> orders = {
      {Found::nothing, {"sc stop", "mirar Quelto", "crear Quelto"}},
      {Found::foreign, {"sc stop", "mirar Quelto", "dueño Quelto", "apartar Quelto → Quelto.apartado", "crear Quelto"}},
      {Found::administrators,
       {"sc stop", "mirar Quelto", "dueño Quelto", "icacls /inheritance:r", "listar Quelto",
        "apartar viejo → viejo.apartado", "icacls /setowner", "icacls /reset"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " → " + c.error);
    start_over();
    fs::remove_all(root_ / "ProgramData");
    owners_.error.reset();
    if (c.found != Found::nothing) {
      fs::create_directories(data_dir() / "viejo");
      ASSERT_TRUE(platform::write_file_atomic(data_dir() / "trust.json", std::string_view("{}")));
    }
    owners_.owner = c.found == Found::foreign ? platform::FolderOwner::other : platform::FolderOwner::administrators;
    if (c.key.starts_with("icacls")) {
      if (c.answer) {
        runner_.answers[c.key] = *c.answer;
      } else {
        runner_.not_started[c.key] = "sin icacls";
      }
    } else if (c.key.starts_with("dueño")) {
      owners_.error = "sin acceso";
    } else {
      folders_.failures[c.key] = "sin acceso";
    }
    EXPECT_EQ(install(), 1);
    EXPECT_EQ(err_.str(), "\n  No se pudo instalar: " + c.error + "\n\n  Apretá Enter para cerrar.\n");
    // The steps up to the failing one ran in their order; nothing after it.
    const auto& order = orders.at(c.found);
    const auto failed_at =
        std::ranges::find_if(order, [&](const std::string& step) { return step.starts_with(c.key); }) - order.begin();
    ASSERT_LT(failed_at, std::ssize(order));
    std::vector<std::string> ran(order.begin(), order.begin() + failed_at + 1);
    ran.back() = c.key;  // a move that failed has no new name
    EXPECT_EQ(steps(), ran);
    EXPECT_THAT(out_.str(), Not(HasSubstr("datos en")));
    EXPECT_FALSE(fs::exists(data_dir() / "unattended.phc"));
    EXPECT_FALSE(fs::exists(data_dir() / "device.key"));
  }
}

TEST_F(InstallTest, AFolderMadeByAnotherAccountIsMovedAsideWholeAndANewOneMade) {
  // What a standard user left before the installation: the stores, a sub-folder, a link
  // where the service keeps received files, the lock file, a file of their own. The name
  // the folder would move to is taken too.
  fs::create_directories(data_dir() / "auditoria");
  fs::create_directories(root_ / "ProgramData" / "Quelto.apartado");
  fs::create_directories(root_ / "otra");
  fs::create_directory_symlink(root_ / "otra", data_dir() / "descargas");
  const std::map<std::string, std::string> planted = {
      {"device.key", std::string(32, 'E')}, {"device_id", "666666666"},   {"unattended.phc", "plantado"},
      {"trust.json", R"({"visor":[]})"},      {"lockout.json", "{}"},       {"codigos.json", "[]"},
      {"codigos.json.lock", ""},              {"notas.txt", "no es del agente"},
      {"auditoria/sesiones-1.log", "plantado"},
  };
  for (const auto& [name, content] : planted) {
    ASSERT_TRUE(platform::write_file_atomic(data_dir() / name, std::string_view(content)));
  }
  owners_.owner = platform::FolderOwner::other;
  log::CaptureSink logs;

  ASSERT_EQ(install(), 0) << err_.str();
  const auto done = steps();
  ASSERT_GE(done.size(), 6u);
  EXPECT_THAT(std::vector(done.begin() + 1, done.begin() + 6),
              ElementsAre("mirar Quelto", "dueño Quelto", "apartar Quelto → Quelto.apartado (ocupado)",
                          "apartar Quelto → Quelto.apartado-2", "crear Quelto"));
  EXPECT_THAT(tool_runs(), Each(Not(::testing::StartsWith("icacls"))));  // a folder made here needs nothing more

  // Everything the other account left is in the folder set aside, as it was, unread.
  const fs::path aside = root_ / "ProgramData" / "Quelto.apartado-2";
  for (const auto& [name, content] : planted) EXPECT_EQ(platform::read_file(aside / name).value_or("?"), content) << name;
  EXPECT_TRUE(fs::is_symlink(aside / "descargas"));
  EXPECT_TRUE(fs::is_empty(root_ / "otra"));
  EXPECT_TRUE(fs::is_empty(root_ / "ProgramData" / "Quelto.apartado"));
  // The new folder holds what this installation wrote, and the service's device ID.
  EXPECT_EQ(fs::status(data_dir()).permissions(), fs::perms::owner_all);
  for (const auto& name : names_in(data_dir())) {
    EXPECT_TRUE(name == "device.key" || name == "unattended.phc" || name == "device_id") << name;
  }
  EXPECT_NE(platform::read_file(data_dir() / "device.key").value(), std::string(32, 'E'));
  EXPECT_EQ(out_.str(), expected_success_output("..", password_shown()));  // 123 456 789, the service's own
  const auto records = logs.records();
  const auto warning = std::ranges::find(
      records, std::string("el directorio de datos era de otra cuenta: sus archivos quedan apartados y no se leen"),
      &log::Record::message);
  ASSERT_NE(warning, records.end());
  EXPECT_EQ(warning->level, log::Level::warn);
  EXPECT_EQ(warning->fields[0].value, aside.string());
}

TEST_F(InstallTest, AnAdoptedFolderKeepsItsStoreFilesAndNothingElseWhereTheServiceLooks) {
  // A folder the administrators own, into which links were planted while it was open.
  fs::create_directories(root_ / "otra");
  fs::create_directories(data_dir() / "descargas");  // a junction: a folder to the standard library
  fs::create_directory_symlink(root_ / "otra", data_dir() / "auditoria");
  fs::create_symlink(root_ / "otra" / "trust.json", data_dir() / "trust.json");
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "lockout.json", std::string_view("{}")));
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "device.key.apartado", std::string_view("de antes")));
  folders_.junctions.insert(data_dir() / "descargas");

  ASSERT_EQ(install(), 0) << err_.str();
  EXPECT_THAT(steps(), ::testing::IsSupersetOf({"apartar auditoria → auditoria.apartado",
                                               "apartar descargas → descargas.apartado",
                                               "apartar trust.json → trust.json.apartado"}));
  EXPECT_THAT(names_in(data_dir()),
              ::testing::IsSupersetOf({"auditoria.apartado@", "descargas.apartado", "trust.json.apartado@",
                                       "lockout.json", "device.key.apartado", "device.key", "unattended.phc"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir() / "auditoria")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir() / "trust.json")));
  EXPECT_EQ(platform::read_file(data_dir() / "lockout.json").value_or("?"), "{}");
  EXPECT_EQ(platform::read_file(data_dir() / "device.key.apartado").value_or("?"), "de antes");
  EXPECT_TRUE(fs::is_empty(root_ / "otra"));  // no link was followed
}

TEST_F(InstallTest, AnAdoptedFolderKeepsOnlyWhatTheServiceCanHaveWritten) {
  // A folder the administrators own that was open to ordinary users before: one of them
  // left a trust store and a device key of their own, gave the lockout registry a second
  // name they can write through, and made the received-files folder.
  const std::string planted_key(32, 'E');
  fs::create_directories(data_dir());
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "device.key", std::string_view(planted_key)));
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "trust.json", std::string_view(R"({"123456789":["x",0]})")));
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "lockout.json", std::string_view("{}")));
  fs::create_directories(root_ / "otra");
  fs::create_hard_link(data_dir() / "lockout.json", root_ / "otra" / "lockout.json");
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "device_id", std::string_view("123456789\n")));
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "codigos.json", std::string_view("[]")));
  fs::create_directories(data_dir() / "auditoria");
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "auditoria" / "sesiones-1.log", std::string_view("ayer\n")));
  fs::create_directories(data_dir() / "descargas");
  for (const char* name : {"device.key", "trust.json", "descargas"}) {
    folders_.entry_owners[name] = platform::FolderOwner::other;
  }

  ASSERT_EQ(install(), 0) << err_.str();
  // Each set aside unread; the rest where it was.
  EXPECT_EQ(names_in(data_dir()), (std::set<std::string>{"auditoria", "codigos.json", "descargas.apartado",
                                                         "device.key", "device.key.apartado", "device_id",
                                                         "lockout.json.apartado", "trust.json.apartado",
                                                         "unattended.phc"}));
  EXPECT_EQ(platform::read_file(data_dir() / "device.key.apartado").value_or("?"), planted_key);
  EXPECT_EQ(platform::read_file(data_dir() / "auditoria" / "sesiones-1.log").value_or("?"), "ayer\n");
  EXPECT_EQ(platform::read_file(data_dir() / "codigos.json").value_or("?"), "[]");
  // A key of the installation's own, shown in the summary; no planted trust entry left.
  EXPECT_NE(platform::read_file(data_dir() / "device.key").value_or("?"), planted_key);
  EXPECT_EQ(out_.str(), expected_success_output("", password_shown()));
  EXPECT_FALSE(fs::exists(data_dir() / "trust.json"));
  EXPECT_EQ(fs::hard_link_count(root_ / "otra" / "lockout.json"), 2u);  // moved, not written through
}

TEST_F(InstallTest, ALinkInPlaceOfTheFolderIsRefused) {
  fs::create_directories(root_ / "otra");
  for (const bool junction : {false, true}) {
    SCOPED_TRACE(junction ? "junction" : "symbolic link");
    start_over();
    fs::remove_all(root_ / "ProgramData");
    fs::create_directories(root_ / "ProgramData");
    if (junction) {
      // The standard library sees a folder here; only the reparse-point check refuses it.
      fs::create_directories(data_dir());
      folders_.junctions = {data_dir()};
    } else {
      fs::create_directory_symlink(root_ / "otra", data_dir());
    }
    EXPECT_EQ(install(), 1);
    EXPECT_EQ(err_.str(), "\n  No se pudo instalar: el directorio de datos " + data_dir().string() +
                              " es un enlace: no se usa\n\n  Apretá Enter para cerrar.\n");
    EXPECT_THAT(steps(), ElementsAre("sc stop", "mirar Quelto"));
    EXPECT_TRUE(owners_.asked.empty());
    EXPECT_TRUE(fs::is_empty(root_ / "otra"));
  }

  // A file in its place is no folder either, and stays as it is.
  start_over();
  folders_.junctions.clear();
  fs::remove(data_dir());
  ASSERT_TRUE(platform::write_file_atomic(data_dir(), std::string_view("un archivo")));
  EXPECT_EQ(install(), 1);
  EXPECT_THAT(err_.str(), HasSubstr("No se pudo instalar: Not a directory (os error 20)"));
  EXPECT_THAT(steps(), ElementsAre("sc stop", "mirar Quelto"));
  EXPECT_EQ(platform::read_file(data_dir()).value_or("?"), "un archivo");
}

TEST_F(InstallTest, AFolderThatAppearsBetweenTheChecksAndTheCreationIsCheckedAgain) {
  struct Case {
    std::string what;
    platform::FolderOwner owner;
    bool link;
    int appearances;
    std::vector<std::string> steps;  // up to the last folder step
    std::string error;               // empty: installed
  };
  const std::string data = data_dir().string();
  const Case cases[] = {
      {"another account's folder is moved aside", platform::FolderOwner::other, false, 1,
       {"mirar Quelto", "crear Quelto", "mirar Quelto", "dueño Quelto", "apartar Quelto → Quelto.apartado",
        "crear Quelto"},
       ""},
      {"the administrators' folder is adopted", platform::FolderOwner::administrators, false, 1,
       {"mirar Quelto", "crear Quelto", "mirar Quelto", "dueño Quelto", "icacls /inheritance:r", "listar Quelto",
        "icacls /setowner", "icacls /reset"},
       ""},
      {"a link is refused", platform::FolderOwner::administrators, true, 1,
       {"mirar Quelto", "crear Quelto", "mirar Quelto"},
       "el directorio de datos " + data + " es un enlace: no se usa"},
      {"a name that keeps reappearing is given up", platform::FolderOwner::other, false, 3,
       {"mirar Quelto", "crear Quelto", "mirar Quelto", "dueño Quelto", "apartar Quelto → Quelto.apartado",
        "crear Quelto", "mirar Quelto", "dueño Quelto", "apartar Quelto → Quelto.apartado (ocupado)",
        "apartar Quelto → Quelto.apartado-2", "crear Quelto"},
       "el directorio de datos " + data + " reaparece cada vez que se lo crea: no se usa"},
  };
  fs::create_directories(root_ / "otra");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    fs::remove_all(root_ / "ProgramData");
    owners_.owner = c.owner;
    int left = c.appearances;
    // Made by someone else just before each creation, with a key of their own in it.
    folders_.before = [&](const std::string& key) {
      if (key != "crear Quelto" || left == 0) return;
      --left;
      if (c.link) {
        fs::create_directory_symlink(root_ / "otra", data_dir());
        return;
      }
      fs::create_directories(data_dir());
      ASSERT_TRUE(platform::write_file_atomic(data_dir() / "device.key", std::string_view(std::string(32, 'E'))));
    };
    const int code = install();
    folders_.before = nullptr;
    std::vector<std::string> folder_steps = steps();
    std::erase_if(folder_steps, [](const std::string& step) { return step.starts_with("sc "); });
    EXPECT_EQ(folder_steps, c.steps);
    if (c.error.empty()) {
      EXPECT_EQ(code, 0) << err_.str();
      if (c.owner == platform::FolderOwner::other) {
        EXPECT_NE(platform::read_file(data_dir() / "device.key").value(), std::string(32, 'E'));
        EXPECT_EQ(platform::read_file(root_ / "ProgramData" / "Quelto.apartado" / "device.key").value(), std::string(32, 'E'));
      }
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(err_.str(), "\n  No se pudo instalar: " + c.error + "\n\n  Apretá Enter para cerrar.\n");
      EXPECT_TRUE(fs::is_empty(root_ / "otra"));
    }
  }
}

TEST_F(InstallTest, AServiceThatDoesNotRegisterIn45SecondsIsReportedInTheSummary) {
  service_registers_after(std::nullopt);
  ASSERT_EQ(install(), 0);
  const std::string password = [&] {
    std::smatch match;
    const std::string text = out_.str();
    std::regex_search(text, match, std::regex("Contraseña:  ([a-z0-9]{32})\n"));
    return std::string(match[1]);
  }();
  ASSERT_EQ(password.size(), 32u);
  const std::string expected_tail = "  · conectando al servidor" + std::string(90, '.') + "\n" +
                                    "  ! el equipo todavía no se pudo conectar al servidor\n\n" + box() + "\n" +
                                    "  Quelto quedó instalado, pero **no llegó al servidor**.\n\n"
                                    "  Suele ser el firewall o la conexión a internet. El servicio va a\n"
                                    "  seguir intentando solo; cuando lo consiga, el número aparece en:\n\n"
                                    "      C:\\ProgramData\\Quelto\\device_id\n\n"
                                    "  Guardá la contraseña igual, que no se vuelve a mostrar:\n\n"
                                    "      Contraseña:  " + password + "\n"
                                    "      Código:      " + fingerprint() + "\n" +
                                    box() + "\n\n  Apretá Enter para cerrar.\n";
  EXPECT_THAT(out_.str(), ::testing::EndsWith(expected_tail));
  EXPECT_TRUE(unattended_matches(password));
}

TEST_F(InstallTest, AnUnusableProgramFolderIsReported) {
  ASSERT_TRUE(platform::write_file_atomic(root_ / "Archivos de programa", std::string_view("a file, not a folder")));
  ASSERT_EQ(install(), 1);
  EXPECT_THAT(err_.str(), HasSubstr("  No se pudo instalar: creando " + program_dir().string() + ": "));
  EXPECT_TRUE(runner_.runs.empty());
}

}  // namespace
}  // namespace quelto::agent
