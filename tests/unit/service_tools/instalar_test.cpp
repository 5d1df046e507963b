#include "agent/instalar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "agent/data_folder_access.hpp"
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
    if (answer) {
      if (auto answered = answer(runs.back())) return *answered;
    }
    if (done) done(runs.back());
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
  // An answer for one run, chosen by its arguments (nothing: the usual answer).
  std::function<std::optional<Result<platform::CommandOutput>>(const Run&)> answer;
  std::function<void(const Run&)> done;  // what a run that works does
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

// This machine's folder operations, recorded ("mirar Quelto", "crear Quelto", "apartar
// auditoria → auditoria.apartado", "listar Quelto", "permisos Quelto", "restablecer
// trust.json"), with failures, paths that stand for Windows junctions (a real folder here,
// a reparse point to the installer), and a hook that runs just before an operation, for
// what another account does at that moment.
//
// Owners and access entries are modelled as Windows keeps them, whatever account runs the
// tests: each entry (by its file ID, so a rename or a second name keeps it) has the owner a
// test gives it, else `default_owner` (the token's default owner: what the installation
// writes gets it); a folder made by `create` is the administrators'. A folder's entries are
// full control for SYSTEM and the administrators when its owner's rights are whole, one
// entry for other accounts when its group or others have any right, and the
// `extra_entries` a test gives it, which a reset of that entry takes away; it inherits from
// above when it is in `inheriting`.
class RecordingFolders final : public platform::ProtectedFolders, public platform::FolderAccessReader {
 public:
  explicit RecordingFolders(Journal& journal) : journal_(journal) {}

  Result<platform::NodeKind> kind_of(const fs::path& path) override {
    if (auto refused = record("mirar", path)) return fail(*refused);
    if (junctions.contains(path)) return platform::NodeKind::reparse_point;
    return real().kind_of(path);
  }
  Result<platform::Creation> create(const fs::path& folder) override {
    if (auto refused = record("crear", folder)) return fail(*refused);
    auto created = real().create(folder);
    if (created && *created == platform::Creation::created) {
      set_owner(folder, platform::FolderOwner::administrators);
      extra_entries.erase(folder);
      inheriting.erase(folder);
    }
    return created;
  }
  Result<bool> move_if_free(const fs::path& from, const fs::path& to) override {
    if (auto refused = record("apartar", from)) return fail(*refused);
    auto moved = real().move_if_free(from, to);
    if (moved) journal_.events.back() += " → " + without_random_part(to.filename().string()) + (*moved ? "" : " (ocupado)");
    if (moved && *moved) {
      // What is moved keeps its owner (it is the same entry) and its access list.
      if (auto extra = extra_entries.extract(from)) extra_entries[to] = std::move(extra.mapped());
      if (inheriting.erase(from) != 0) inheriting.insert(to);
    }
    return moved;
  }
  Result<std::vector<platform::NamedNode>> entries_of(const fs::path& folder) override {
    if (auto refused = record("listar", folder)) return fail(*refused);
    auto entries = real().entries_of(folder);
    if (entries) {
      for (auto& entry : *entries) {
        if (junctions.contains(folder / entry.name)) entry.kind = platform::NodeKind::reparse_point;
        entry.owner = owner_of(folder / entry.name);
      }
    }
    return entries;
  }
  // The entry itself keeps only what it inherits; a link or junction is left as it is.
  Result<platform::NamedNode> reset_access(const fs::path& entry) override {
    if (auto refused = record("restablecer", entry)) return fail(*refused);
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0) return fail(Error::from_errno(errno));
    platform::NamedNode node{entry.filename().string(), platform::NodeKind::file, owner_of(entry), st.st_nlink};
    if (S_ISLNK(st.st_mode) || junctions.contains(entry)) {
      node.kind = platform::NodeKind::reparse_point;
      return node;
    }
    if (S_ISDIR(st.st_mode)) node.kind = platform::NodeKind::folder;
    extra_entries.erase(entry);
    inheriting.insert(entry);
    reset.push_back(entry);
    return node;
  }
  Result<platform::FolderAccess> access_of(const fs::path& folder) override {
    if (auto refused = record("permisos", folder)) return fail(*refused);
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR));
    platform::FolderAccess access{owner_of(folder), !inheriting.contains(folder), {}};
    const auto entry = [](platform::FolderOwner account, bool full) {
      return platform::AccessEntry{.account = account, .allows = true, .full_control = full, .for_contents = true};
    };
    if ((st.st_mode & S_IRWXU) == S_IRWXU) {
      access.entries = {entry(platform::FolderOwner::system, true), entry(platform::FolderOwner::administrators, true)};
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) access.entries.push_back(entry(platform::FolderOwner::other, false));
    const auto extra = extra_entries.find(folder);
    if (extra != extra_entries.end()) access.entries.insert(access.entries.end(), extra->second.begin(), extra->second.end());
    return access;
  }

  // A name set aside with a random part, as "<name>.apartado-*".
  static std::string without_random_part(const std::string& name) {
    return std::regex_replace(name, std::regex(R"(\.apartado-[a-z0-9]{8}$)"), ".apartado-*");
  }
  // What `icacls <entry> /setowner ... /L` does (without /T): the entry itself, a link
  // itself, becomes the administrators'.
  void administrators_take(const fs::path& entry) { set_owner(entry, platform::FolderOwner::administrators); }
  void set_owner(const fs::path& path, platform::FolderOwner owner) {
    const auto id = id_of(path);
    ASSERT_TRUE(id) << path;
    owners_[*id] = owner;
  }
  void clear_owners() { owners_.clear(); }
  platform::FolderOwner owner_of(const fs::path& path) const {
    const auto id = id_of(path);
    const auto owner = id ? owners_.find(*id) : owners_.end();
    return owner == owners_.end() ? default_owner : owner->second;
  }

  std::map<std::string, std::string> failures;  // by key: "crear Quelto"
  std::function<void(const std::string&)> before;
  std::set<fs::path> junctions;
  platform::FolderOwner default_owner = platform::FolderOwner::administrators;
  std::map<fs::path, std::vector<platform::AccessEntry>> extra_entries;
  std::set<fs::path> inheriting;
  std::vector<fs::path> reset;  // every entry whose access was reset, in order

 private:
  static platform::ProtectedFolders& real() { return platform::system_protected_folders(); }
  static std::optional<std::pair<dev_t, ino_t>> id_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
  }
  std::map<std::pair<dev_t, ino_t>, platform::FolderOwner> owners_;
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
    runner_.done = [this](const RecordingRunner::Run& run) {
      if (run.program == "icacls" && run.args.at(1) == "/setowner") folders_.administrators_take(run.args.at(0));
    };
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
    runner_.answer = nullptr;
    runner_.runs.clear();
    folders_.failures.clear();
    folders_.reset.clear();
    journal_.events.clear();
    out_.str("");
    err_.str("");
    in_.clear();
    in_.str("\n");
    polls_ = 0;
  }
  // Ready for another run, with an empty program-data folder and an empty folder "otra"
  // for links to lead to, and no owner, entry or junction left from before.
  void start_on_a_clean_machine() {
    start_over();
    for (const char* folder : {"ProgramData", "otra"}) {
      fs::remove_all(root_ / folder);
      fs::create_directories(root_ / folder);
    }
    folders_.clear_owners();
    folders_.junctions.clear();
    folders_.extra_entries.clear();
    folders_.inheriting.clear();
  }
  // The names in a folder, links marked with "@".
  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string() + (entry.is_symlink() ? "@" : ""));
    }
    return names;
  }

  // The one entry of `folder` set aside from `name` under a name with a random part.
  static fs::path set_aside_with_random_part(const fs::path& folder, const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string entry_name = entry.path().filename().string();
      if (std::regex_match(entry_name, std::regex(std::regex_replace(name, std::regex(R"(\.)"), R"(\.)") +
                                                  R"(\.apartado-[a-z0-9]{8})"))) {
        found.push_back(entry.path());
      }
    }
    EXPECT_EQ(found.size(), 1u) << folder;
    return found.empty() ? fs::path() : found.front();
  }

  // The service writes its device ID after `polls` pauses of the wait (never when empty).
  void service_registers_after(std::optional<int> polls) { registers_after_ = polls; }

  // The seams of the real installation, with this fixture's stand-ins.
  InstallSeams default_seams(std::ostream* out = nullptr) {
    return InstallSeams{.environment = testing::fake_environment({}),
                        .elevation = elevation_,
                        .runner = runner_,
                        .access = folders_,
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
  // What a failure after the new verifier took the old one's place shows.
  static std::string password_lines(const std::string& password) {
    return "  La contraseña de acceso nueva ya quedó guardada; anotala, que no se vuelve a mostrar:\n\n      Contraseña:  " + password +
           "\n\n";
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
  // The new verifier is handed to the administrators while it is still a file of its own
  // beside the old one; it has taken the old one's place since.
  ASSERT_GE(runner_.runs.size(), 2u);
  const fs::path staged = runner_.runs[1].args.at(0);
  EXPECT_EQ(staged.parent_path(), data_dir());
  EXPECT_THAT(staged.filename().string(), ::testing::StartsWith(".unattended.phc.tmp-"));
  EXPECT_FALSE(fs::exists(staged));
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"sc", {"stop", "Quelto"}},
      {"icacls", {staged.string(), "/setowner", "*S-1-5-32-544", "/L", "/Q"}},
      {"icacls", {(data_dir() / "device.key").string(), "/setowner", "*S-1-5-32-544", "/L", "/Q"}},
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
    EXPECT_EQ(run.path, system_folder_ / (expected[i].first + ".exe"));
    auto parsed = quelto::testing::parse_windows_command_line(platform::windows_command_line(run.path.string(), run.args));
    parsed.erase(parsed.begin());
    EXPECT_EQ(parsed, run.args);
  }
  // The service manager reads the service's command line the same way.
  EXPECT_THAT(quelto::testing::parse_windows_command_line(service_line()),
              ElementsAre(installed().string(), "--signal", kSignal, "--data-dir", data, "--actualizaciones", kUpdates));
  // The program is held before anything is done, and copied from what was held. The data
  // folder is made with its restricted access (here: its owner's alone) by a creation that
  // fails on a taken name, and its access read back before anything is written into it;
  // each file the installation writes is handed to the administrators.
  EXPECT_THAT(journal_.events, ElementsAre("abrir programa", "sc stop", "copiar programa", "mirar Quelto", "crear Quelto",
                                           "permisos Quelto", "icacls /setowner", "icacls /setowner", "sc delete",
                                           "pausa 2000",
                                           "sc create", "sc description", "sc failure", "sc start", "pausa 500",
                                           "pausa 500"));
  EXPECT_EQ(fs::status(data_dir()).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(elevation_.requests.empty());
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

  // The folder the first installation left is adopted as it is. The folder itself is
  // closed first (nothing inherited, two explicit grants, links not followed); then each
  // entry the service wrote, at every depth but never the folder itself, goes back to
  // inheriting from it alone, one by one, each folder before it is looked into; then what
  // the service did not write moves aside as it is, and the folder's access is read back.
  // Once the files are written, the administrators own them.
  std::vector<std::string> events = journal_.events;
  const auto service_folders_listed = std::erase_if(events, [](const std::string& event) {
    return event == "listar auditoria" || event == "listar descargas";
  });
  EXPECT_EQ(service_folders_listed, 2u);
  std::erase_if(events, [](const std::string& event) { return event.starts_with("restablecer "); });
  EXPECT_EQ(std::set<fs::path>(folders_.reset.begin(), folders_.reset.end()),
            (std::set<fs::path>{data_dir() / "auditoria", data_dir() / "auditoria" / "sesiones-20000.log",
                                data_dir() / "descargas", data_dir() / "descargas" / "sesiones-20000.log",
                                data_dir() / "device.key", data_dir() / "device_id", data_dir() / "lockout.json",
                                data_dir() / "trust.json", data_dir() / "unattended.phc"}));
  EXPECT_EQ(folders_.reset.size(), 9u) << "each once";
  EXPECT_THAT(events,
              ElementsAre("abrir programa", "sc stop", "sc stop: agent 0.2.0", "pausa 2000", "copiar programa",
                          "mirar Quelto", "permisos Quelto", "icacls /inheritance:r",
                          "icacls /inheritance:r: agent 0.3.0", "listar Quelto",
                          "apartar codigos.json.lock → codigos.json.lock.apartado",
                          "permisos Quelto", "icacls /setowner", "icacls /setowner: agent 0.3.0",
                          "icacls /setowner", "icacls /setowner: agent 0.3.0", "sc delete", "sc delete: agent 0.3.0", "pausa 2000",
                          "sc create", "sc create: agent 0.3.0", "sc description", "sc description: agent 0.3.0",
                          "sc failure", "sc failure: agent 0.3.0", "sc start", "sc start: agent 0.3.0"));
  const std::string data = data_dir().string();
  const std::vector<std::vector<std::string>> access_runs = {
      {data, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/L", "/Q"},
      {"<verificador nuevo>", "/setowner", "*S-1-5-32-544", "/L", "/Q"},
      {(data_dir() / "device.key").string(), "/setowner", "*S-1-5-32-544", "/L", "/Q"},
  };
  std::vector<std::vector<std::string>> ran;
  for (const auto& run : runner_.runs) {
    if (run.program != "icacls") continue;
    ran.push_back(run.args);
    if (fs::path(run.args[0]).filename().string().starts_with(".unattended.phc.tmp-")) ran.back()[0] = "<verificador nuevo>";
  }
  // Nothing is handed over wholesale: what was set aside keeps its owner.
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

// A new file's owner is the elevated token's default owner, which the local policy may make
// the installing account instead of the administrators.
TEST_F(InstallTest, WhatTheInstallationWritesIsTheAdministratorsWhateverTheTokensDefaultOwner) {
  folders_.default_owner = platform::FolderOwner::other;
  ASSERT_EQ(install(), 0) << err_.str();
  folders_.set_owner(data_dir() / "device_id", platform::FolderOwner::system);  // written by the service
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    EXPECT_NE(folders_.owner_of(entry.path()), platform::FolderOwner::other) << entry.path();
  }
  EXPECT_NE(folders_.owner_of(data_dir()), platform::FolderOwner::other);
  const std::string first_fingerprint = fingerprint();

  start_over();
  ASSERT_EQ(install(), 0) << err_.str();
  EXPECT_EQ(fingerprint(), first_fingerprint);
  EXPECT_EQ(out_.str(), expected_success_output("", password_shown()));  // 123 456 789 at the first read
  EXPECT_THAT(steps(), Not(::testing::Contains(::testing::StartsWith("apartar"))));
}

TEST_F(InstallTest, AnEntryLeftAfterTheAccessStepsStopsTheInstallationBeforeAnythingIsWritten) {
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::owner_all);
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "trust.json", std::string_view("{}")));
  // `/grant:r` replaces the named accounts' entries and leaves any other.
  runner_.on_run = [&](const std::string& key) {
    if (key != "icacls /inheritance:r") return;
    folders_.extra_entries[data_dir()] = {
        platform::AccessEntry{.account = platform::FolderOwner::other, .full_control = true, .for_contents = true}};
  };
  ASSERT_EQ(install(), 1);
  EXPECT_EQ(err_.str(), "\n  No se pudo instalar: el directorio de datos " + data_dir().string() +
                            " no quedó sólo para SYSTEM y administradores: da acceso a otra cuenta\n\n  Apretá Enter "
                            "para cerrar.\n");
  EXPECT_THAT(steps(), ElementsAre("sc stop", "mirar Quelto", "permisos Quelto", "icacls /inheritance:r", "listar Quelto",
                                   "restablecer trust.json", "permisos Quelto"));
  EXPECT_EQ(names_in(data_dir()), std::set<std::string>{"trust.json"});
  EXPECT_THAT(out_.str(), Not(HasSubstr("datos en")));
}

TEST_F(InstallTest, StartedFromTheInstalledPathNothingIsCopied) {
  fs::create_directories(program_dir());
  ASSERT_TRUE(platform::write_file_atomic(installed(), std::string_view("installed agent")));
  running_ = installed();
  ASSERT_EQ(install(), 0);
  EXPECT_EQ(platform::read_file(installed()).value(), "installed agent");
  EXPECT_THAT(journal_.events, ElementsAre("abrir programa", "sc stop", "mirar Quelto", "crear Quelto", "permisos Quelto",
                                           "icacls /setowner", "icacls /setowner", "sc delete", "pausa 2000",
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

constexpr std::string_view kSetAsideWhole =
    "el directorio de datos no era sólo de SYSTEM y administradores: sus archivos quedan apartados y no se leen";

// The reason the installation gave for setting the data folder aside, as it logged it.
std::string set_aside_reason(const log::CaptureSink& logs) {
  const auto records = logs.records();
  const auto warning = std::ranges::find(records, std::string(kSetAsideWhole), &log::Record::message);
  if (warning == records.end() || warning->fields.size() != 2 || warning->fields[1].name != "motivo") return "";
  return warning->fields[1].value;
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
      .access = platform::system_folder_access(),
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
  // The new access password has replaced the old one: it is shown with the failure.
  const std::string password = password_shown_in(err_.str());
  ASSERT_EQ(password.size(), 32u) << err_.str();
  EXPECT_TRUE(unattended_matches(password));
  EXPECT_EQ(err_.str(),
            "\n  No se pudo instalar: no se pudo crear el servicio: [SC] CreateService ERROR 1072:\n\nEl servicio está "
            "marcado para eliminación.\n\n\n" + password_lines(password) + "  Apretá Enter para cerrar.\n");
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
    EXPECT_EQ(err_.str(), "\n  No se pudo instalar: " + error + "\n\n" + password_lines(password_shown_in(err_.str())) +
                              "  Apretá Enter para cerrar.\n")
        << key;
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
  const std::string resetting = access + "quitando los permisos ajenos de " + (data_dir() / "trust.json").string() + ": ";
  const std::string reading = "leyendo los permisos del directorio de datos: sin acceso";
  struct Case {
    Found found;
    std::string key;  // the step that fails, at its first run
    std::optional<platform::CommandOutput> answer;  // icacls: none when it cannot be started
    std::string error;
  };
  const std::string data = data_dir().string();
  const Case cases[] = {
      {Found::nothing, "mirar Quelto", std::nullopt, "leyendo el directorio de datos: sin acceso"},
      {Found::nothing, "crear Quelto", std::nullopt, "sin acceso"},
      {Found::nothing, "permisos Quelto", std::nullopt, reading},
      {Found::foreign, "permisos Quelto", std::nullopt, reading},
      {Found::foreign, "apartar Quelto", std::nullopt, "apartando " + data + ": sin acceso"},
      {Found::foreign, "crear Quelto", std::nullopt, "sin acceso"},
      {Found::administrators, "permisos Quelto", std::nullopt, reading},
      {Found::administrators, "icacls /inheritance:r", std::nullopt, closing + "sin icacls"},
      {Found::administrators, "icacls /inheritance:r", platform::CommandOutput{87, "", ""},
       closing + "icacls terminó con el código 87"},
      {Found::administrators, "listar Quelto", std::nullopt, "leyendo el directorio de datos: sin acceso"},
      {Found::administrators, "apartar viejo", std::nullopt, "apartando " + (data_dir() / "viejo").string() + ": sin acceso"},
      {Found::administrators, "restablecer trust.json", std::nullopt, resetting + "sin acceso"},
      // The new verifier, before it replaces anything: the next installation keeps only
      // what the administrators own.
      {Found::nothing, "icacls /setowner", std::nullopt, "guardando la credencial de acceso: " + owning + "sin icacls"},
      {Found::administrators, "icacls /setowner", platform::CommandOutput{5, "", "Acceso denegado \xff\r\n"},
       "guardando la credencial de acceso: " + owning + "Acceso denegado \uFFFD"},
  };
  const std::map<Found, std::vector<std::string>> orders = {
      {Found::nothing, {"sc stop", "mirar Quelto", "crear Quelto", "permisos Quelto", "icacls /setowner"}},
      {Found::foreign,
       {"sc stop", "mirar Quelto", "permisos Quelto", "apartar Quelto → Quelto.apartado", "crear Quelto",
        "permisos Quelto", "icacls /setowner"}},
      {Found::administrators,
       {"sc stop", "mirar Quelto", "permisos Quelto", "icacls /inheritance:r", "listar Quelto", "restablecer trust.json",
        "apartar viejo → viejo.apartado", "permisos Quelto", "icacls /setowner"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " → " + c.error);
    start_over();
    fs::remove_all(root_ / "ProgramData");
    folders_.clear_owners();
    if (c.found != Found::nothing) {
      fs::create_directories(data_dir() / "viejo");
      fs::permissions(data_dir(), fs::perms::owner_all);
      ASSERT_TRUE(platform::write_file_atomic(data_dir() / "trust.json", std::string_view("{}")));
    }
    if (c.found == Found::foreign) folders_.set_owner(data_dir(), platform::FolderOwner::other);
    if (c.key.starts_with("icacls")) {
      if (c.answer) {
        runner_.answers[c.key] = *c.answer;
      } else {
        runner_.not_started[c.key] = "sin icacls";
      }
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
    std::vector<std::string> done = steps();
    EXPECT_EQ(done, ran);
    // Nothing is written into a folder whose access is not known to be right, nor a
    // verifier the administrators do not own; no file is left half made.
    EXPECT_EQ(out_.str().find("datos en") != std::string::npos, c.key == "icacls /setowner");
    EXPECT_FALSE(fs::exists(data_dir() / "unattended.phc"));
    EXPECT_FALSE(fs::exists(data_dir() / "device.key"));
    if (fs::exists(data_dir())) {
      for (const auto& name : names_in(data_dir())) EXPECT_THAT(name, Not(HasSubstr(".tmp-"))) << name;
    }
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
  fs::permissions(data_dir(), fs::perms::owner_all);
  folders_.set_owner(data_dir(), platform::FolderOwner::other);
  log::CaptureSink logs;

  ASSERT_EQ(install(), 0) << err_.str();
  const auto done = steps();
  ASSERT_GE(done.size(), 7u);
  EXPECT_THAT(std::vector(done.begin() + 1, done.begin() + 7),
              ElementsAre("mirar Quelto", "permisos Quelto", "apartar Quelto → Quelto.apartado (ocupado)",
                          "apartar Quelto → Quelto.apartado-*", "crear Quelto", "permisos Quelto"));
  // A folder made here needs no access step, only the owner of each file written into it.
  EXPECT_THAT(tool_runs(), ::testing::Contains(::testing::StartsWith("icacls")).Times(2));
  EXPECT_THAT(tool_runs(), ::testing::Contains("icacls /setowner").Times(2));

  // Everything the other account left is in the folder set aside, as it was, unread.
  const fs::path aside = set_aside_with_random_part(root_ / "ProgramData", "Quelto");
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
  const auto warning = std::ranges::find(records, std::string(kSetAsideWhole), &log::Record::message);
  ASSERT_NE(warning, records.end());
  EXPECT_EQ(warning->level, log::Level::warn);
  ASSERT_EQ(warning->fields.size(), 2u);
  EXPECT_EQ(warning->fields[0].value, aside.string());
  EXPECT_EQ(warning->fields[1].name, "motivo");
  EXPECT_EQ(warning->fields[1].value, "su dueño es otra cuenta");
}

// Owning a folder says nothing about who wrote in it: a folder an administrator made
// where ordinary users may write keeps its owner when a user moves it into place. Only a
// folder closed as an installation leaves it is adopted; any other goes aside whole, its
// store files unread, whoever owns it.
TEST_F(InstallTest, AnAdministratorsFolderNotClosedAsAnInstallationLeavesItIsSetAsideWhole) {
  using platform::AccessEntry;
  using platform::FolderOwner;
  struct Case {
    std::string what;
    fs::perms perms;
    std::vector<AccessEntry> extra;
    bool inherits;
    std::string reason;
  };
  const Case cases[] = {
      {"an entry for users", fs::perms::all, {}, false, "da acceso a otra cuenta"},
      {"inherits from above", fs::perms::owner_all, {}, true, "hereda permisos de la carpeta de arriba"},
      {"an entry denying users", fs::perms::owner_all,
       {AccessEntry{.account = FolderOwner::other, .allows = false, .full_control = true, .for_contents = true}}, false,
       "da acceso a otra cuenta"},
      {"the administrators' entry for the folder alone", fs::perms::owner_all,
       {AccessEntry{.account = FolderOwner::administrators, .full_control = true}}, false,
       "tiene permisos que una instalación no da"},
      {"no full control for SYSTEM and the administrators", fs::perms::owner_read | fs::perms::owner_exec, {}, false,
       "no da control total a SYSTEM y a los administradores"},
  };
  // A trust store with a token the user made, written over a file an administrator made
  // (owner the administrators, one name), and the rest of an earlier installation.
  const std::string planted_trust = R"({"555555555":["token-del-usuario",0]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    fs::remove_all(root_ / "ProgramData");
    fs::create_directories(data_dir() / "auditoria");
    ASSERT_TRUE(platform::write_file_atomic(data_dir() / "trust.json", std::string_view(planted_trust)));
    ASSERT_TRUE(platform::write_file_atomic(data_dir() / "device.key", std::string_view(std::string(32, 'E'))));
    ASSERT_TRUE(platform::write_file_atomic(data_dir() / "device_id", std::string_view("666666666")));
    fs::permissions(data_dir(), c.perms);
    folders_.extra_entries = {{data_dir(), c.extra}};
    folders_.inheriting = c.inherits ? std::set<fs::path>{data_dir()} : std::set<fs::path>{};
    log::CaptureSink logs;

    ASSERT_EQ(install(), 0) << err_.str();
    const fs::path aside = root_ / "ProgramData" / "Quelto.apartado";
    fs::permissions(aside, fs::perms::owner_all);
    EXPECT_THAT(steps(), ::testing::IsSupersetOf({"apartar Quelto → Quelto.apartado", "crear Quelto"}));
    EXPECT_THAT(steps(), Not(::testing::Contains("listar Quelto")));  // nothing in it looked at
    EXPECT_EQ(platform::read_file(aside / "trust.json").value_or("?"), planted_trust);
    EXPECT_EQ(platform::read_file(aside / "device.key").value_or("?"), std::string(32, 'E'));
    EXPECT_FALSE(fs::exists(data_dir() / "trust.json"));
    EXPECT_NE(platform::read_file(data_dir() / "device.key").value_or("?"), std::string(32, 'E'));
    // The service's own registration, not the set-aside ID: "..", two polls.
    EXPECT_EQ(out_.str(), expected_success_output("..", password_shown()));
    EXPECT_EQ(set_aside_reason(logs), c.reason);
  }
}

TEST_F(InstallTest, AnAdoptedFolderKeepsItsStoreFilesAndNothingElseWhereTheServiceLooks) {
  // A folder an earlier installation left, into which links were planted while it was open.
  fs::create_directories(root_ / "otra");
  fs::create_directories(data_dir() / "descargas");  // a junction: a folder to the standard library
  fs::permissions(data_dir(), fs::perms::owner_all);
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
  // A folder of an earlier installation that was open to ordinary users before: one of
  // them left a trust store and a device key of their own, gave the lockout registry a
  // second name they can write through, and made the received-files folder.
  const std::string planted_key(32, 'E');
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::owner_all);
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "device.key", std::string_view(planted_key)));
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "trust.json", std::string_view(R"({"123456789":["x",0]})")));
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "lockout.json", std::string_view("{}")));
  fs::create_directories(root_ / "otra");
  fs::create_hard_link(data_dir() / "lockout.json", root_ / "otra" / "lockout.json");
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "device_id", std::string_view("666666666\n")));
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "codigos.json", std::string_view("[]")));
  fs::create_directories(data_dir() / "auditoria");
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "auditoria" / "sesiones-1.log", std::string_view("ayer\n")));
  fs::create_directories(data_dir() / "descargas");
  for (const char* name : {"device.key", "trust.json", "descargas"}) {
    folders_.set_owner(data_dir() / name, platform::FolderOwner::other);
  }

  ASSERT_EQ(install(), 0) << err_.str();
  // Each set aside unread, the device ID with the key it was given to; the rest where it was.
  EXPECT_EQ(names_in(data_dir()), (std::set<std::string>{"auditoria", "codigos.json", "descargas.apartado",
                                                         "device.key", "device.key.apartado", "device_id",
                                                         "device_id.apartado", "lockout.json.apartado",
                                                         "trust.json.apartado", "unattended.phc"}));
  EXPECT_EQ(platform::read_file(data_dir() / "device.key.apartado").value_or("?"), planted_key);
  EXPECT_EQ(platform::read_file(data_dir() / "device_id.apartado").value_or("?"), "666666666\n");
  EXPECT_EQ(platform::read_file(data_dir() / "auditoria" / "sesiones-1.log").value_or("?"), "ayer\n");
  EXPECT_EQ(platform::read_file(data_dir() / "codigos.json").value_or("?"), "[]");
  // A key of the installation's own, shown in the summary with the ID the service gets
  // for it, after waiting for its registration; no planted trust entry left.
  EXPECT_NE(platform::read_file(data_dir() / "device.key").value_or("?"), planted_key);
  EXPECT_EQ(out_.str(), expected_success_output("..", password_shown()));
  EXPECT_FALSE(fs::exists(data_dir() / "trust.json"));
  EXPECT_EQ(fs::hard_link_count(root_ / "otra" / "lockout.json"), 2u);  // moved, not written through
}

TEST_F(InstallTest, ADeviceIdIsKeptOnlyWithItsKey) {
  // A key that is missing, or not sound, takes the ID the server gave it along; a new key
  // waits for the service's own registration, as a first installation does.
  struct Case {
    std::string what;
    std::function<void()> leave;  // what is in place of the key
    bool key_kept;
  };
  const auto key_path = [&] { return data_dir() / "device.key"; };
  const Case cases[] = {
      {"no key", [] {}, false},
      {"another account's key", [&] {
         ASSERT_TRUE(platform::write_file_atomic(key_path(), std::string_view(std::string(32, 'E'))));
         folders_.set_owner(key_path(), platform::FolderOwner::other);
       }, false},
      {"a key with a second name", [&] {
         ASSERT_TRUE(platform::write_file_atomic(key_path(), std::string_view(std::string(32, 'E'))));
         fs::create_hard_link(key_path(), root_ / "otra" / "device.key");
       }, false},
      {"the installation's key", [&] {
         ASSERT_TRUE(platform::write_file_atomic(key_path(), std::string_view(std::string(32, 'K'))));
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    fs::remove_all(root_ / "ProgramData");
    fs::remove_all(root_ / "otra");
    fs::create_directories(root_ / "otra");
    folders_.clear_owners();
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
    ASSERT_TRUE(platform::write_file_atomic(data_dir() / "device_id", std::string_view("666666666")));
    c.leave();

    ASSERT_EQ(install(), 0) << err_.str();
    EXPECT_EQ(fs::exists(data_dir() / "device_id.apartado"), !c.key_kept);
    if (c.key_kept) {
      EXPECT_EQ(platform::read_file(key_path()).value_or("?"), std::string(32, 'K'));
      EXPECT_THAT(out_.str(), HasSubstr("conectando al servidor\n  ✓ el equipo se registró"));  // at the first read
      EXPECT_THAT(out_.str(), HasSubstr("Número de este equipo:  666 666 666\n"));
    } else {
      EXPECT_EQ(out_.str(), expected_success_output("..", password_shown()));  // 123 456 789, the service's
    }
  }
}

// What is inside a kept service folder, at every depth, is judged as the data folder's own
// entries are: the service writes through whatever it finds there.
TEST_F(InstallTest, AServiceFolderWithAnythingTheServiceDidNotWriteIsSetAsideWhole) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> plant;  // given the service folder
    bool kept;
  };
  const fs::path target = root_ / "otra" / "objetivo.txt";
  // `levels` folders, one in the other, with a file at the bottom.
  const auto nest = [](fs::path folder, int levels) {
    for (int i = 0; i < levels; ++i) folder /= "n";
    fs::create_directories(folder);
    ASSERT_TRUE(platform::write_file_atomic(folder / "viejo.log", std::string_view("ayer\n")));
  };
  const Case cases[] = {
      {"a link to a file elsewhere", [&](const fs::path& folder) {
         fs::create_symlink(target, folder / "sesiones-99999.log");
       }, false},
      {"another account's file", [&](const fs::path& folder) {
         ASSERT_TRUE(platform::write_file_atomic(folder / "terminal-99999.log", std::string_view("ajeno")));
         folders_.set_owner(folder / "terminal-99999.log", platform::FolderOwner::other);
       }, false},
      {"a file with a second name", [&](const fs::path& folder) {
         fs::create_hard_link(target, folder / "sesiones-99999.log");
       }, false},
      {"a link deep inside a sub-folder", [&](const fs::path& folder) {
         fs::create_directories(folder / "a" / "b");
         fs::create_symlink(target, folder / "a" / "b" / "sesiones-99999.log");
       }, false},
      {"a junction inside", [&](const fs::path& folder) {
         fs::create_directories(folder / "unido");
         folders_.junctions.insert(folder / "unido");
       }, false},
      {"a sound sub-folder", [&](const fs::path& folder) {
         fs::create_directories(folder / "a");
         ASSERT_TRUE(platform::write_file_atomic(folder / "a" / "viejo.log", std::string_view("ayer\n")));
       }, true},
      // Deeper than the service ever writes: 16 folders down is looked into, no further.
      {"sound sub-folders 16 deep", [&](const fs::path& folder) { nest(folder, 16); }, true},
      {"sound sub-folders 17 deep", [&](const fs::path& folder) { nest(folder, 17); }, false},
      {"sound sub-folders 160 deep", [&](const fs::path& folder) { nest(folder, 160); }, false},
  };
  for (const std::string_view name : {std::string_view("auditoria"), std::string_view("descargas")}) {
    const std::string other(name == "auditoria" ? "descargas" : "auditoria");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      start_over();
      fs::remove_all(root_ / "ProgramData");
      fs::remove_all(root_ / "otra");
      fs::create_directories(root_ / "otra");
      ASSERT_TRUE(platform::write_file_atomic(target, std::string_view("")));
      folders_.clear_owners();
      folders_.junctions.clear();
      for (const std::string& folder : {std::string(name), other}) {
        fs::create_directories(data_dir() / folder);
        ASSERT_TRUE(platform::write_file_atomic(data_dir() / folder / "sesiones-20000.log", std::string_view("ayer\n")));
      }
      fs::permissions(data_dir(), fs::perms::owner_all);
      c.plant(data_dir() / name);

      ASSERT_EQ(install(), 0) << err_.str();
      const fs::path aside = data_dir() / (std::string(name) + ".apartado");
      EXPECT_EQ(fs::exists(aside), !c.kept);
      // Set aside whole, in the data folder, as it was; the other folder kept.
      const fs::path now = c.kept ? data_dir() / name : aside;
      EXPECT_EQ(platform::read_file(now / "sesiones-20000.log").value_or("?"), "ayer\n");
      EXPECT_EQ(platform::read_file(data_dir() / other / "sesiones-20000.log").value_or("?"), "ayer\n");
      EXPECT_FALSE(fs::exists(aside / name));
      EXPECT_EQ(platform::read_file(target).value_or("?"), "");
    }
  }
}

// Each reinstall finds in the data folder what earlier ones set aside (entries of other
// accounts, links, junctions), and may find links in the service's own folders: access
// steps reach only what the installation keeps, entry by entry. Nothing under a set-aside
// entry, nothing behind a link or a junction, and no link itself is ever named; what is
// kept ends reset, as before.
TEST_F(InstallTest, AReinstallResetsOnlyWhatItKeepsNeverWhatWasSetAsideNorBehindALink) {
  using platform::AccessEntry;
  using platform::FolderOwner;
  const AccessEntry users{.account = FolderOwner::other, .full_control = true, .for_contents = true};
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::vector<std::string> behind;  // what a link or junction planted is, and leads to, under the data folder
    std::set<std::string> kept;       // the service's folders kept
  };
  const fs::path audit = data_dir() / "auditoria";
  const fs::path downloads = data_dir() / "descargas";
  const auto junction = [&](const fs::path& path) {
    fs::create_directories(path);
    ASSERT_TRUE(platform::write_file_atomic(path / "z.txt", std::string_view("z")));
    folders_.extra_entries[path / "z.txt"] = {users};
    folders_.junctions.insert(path);
  };
  const Case cases[] = {
      {"nothing else", [] {}, {}, {"auditoria", "descargas"}},
      {"a link in the audit folder", [&] { fs::create_directory_symlink(root_ / "otra", audit / "enlace"); },
       {"auditoria/enlace"}, {"descargas"}},
      {"a link deep in the audit folder", [&] {
         fs::create_directories(audit / "a" / "b");
         fs::create_symlink(root_ / "otra" / "objetivo.txt", audit / "a" / "b" / "enlace");
       }, {"auditoria/a/b/enlace"}, {"descargas"}},
      {"a junction in the received-files folder", [&] { junction(downloads / "unido"); }, {"descargas/unido"},
       {"auditoria"}},
      {"a junction in place of the received-files folder", [&] {
         fs::remove_all(downloads);
         junction(downloads);
       }, {"descargas"}, {"auditoria"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_on_a_clean_machine();
    ASSERT_EQ(install(), 0) << err_.str();
    // What the service wrote since, each file with an entry for users left on it.
    for (const fs::path& folder : {audit, downloads}) {
      fs::create_directories(folder);
      ASSERT_TRUE(platform::write_file_atomic(folder / "sesiones-1.log", std::string_view("ayer\n")));
      folders_.extra_entries[folder / "sesiones-1.log"] = {users};
    }
    fs::create_directories(root_ / "otra");
    ASSERT_TRUE(platform::write_file_atomic(root_ / "otra" / "objetivo.txt", std::string_view("")));
    folders_.extra_entries[root_ / "otra" / "objetivo.txt"] = {users};
    // What earlier installations set aside: another account's folder with an entry for
    // users deep inside, a link and a junction.
    const fs::path foreign = data_dir() / "ajeno.apartado";
    fs::create_directories(foreign / "dentro");
    ASSERT_TRUE(platform::write_file_atomic(foreign / "dentro" / "x.txt", std::string_view("x")));
    folders_.set_owner(foreign, FolderOwner::other);
    folders_.extra_entries[foreign / "dentro" / "x.txt"] = {users};
    fs::create_directory_symlink(root_ / "otra", data_dir() / "enlace.apartado-k3j4h5g6");
    junction(data_dir() / "unido.apartado");
    c.plant();
    const std::set<std::string> set_aside_before = {"ajeno.apartado", "enlace.apartado-k3j4h5g6", "unido.apartado"};
    start_over();

    ASSERT_EQ(install(), 0) << err_.str();
    // Every entry an access step named: the tool runs' and the resets'.
    std::vector<fs::path> named(folders_.reset.begin(), folders_.reset.end());
    for (const auto& run : runner_.runs) {
      if (run.program == "icacls") named.emplace_back(run.args.at(0));
    }
    std::vector<fs::path> untouchable = {root_ / "otra"};
    for (const auto& name : set_aside_before) untouchable.push_back(data_dir() / name);
    for (const auto& link : c.behind) untouchable.push_back(data_dir() / link);
    for (const fs::path& path : named) {
      EXPECT_EQ(path.string().find('*'), std::string::npos) << path;
      for (const fs::path& out : untouchable) {
        const auto inside = path.lexically_relative(out);
        EXPECT_TRUE(inside.empty() || *inside.begin() == "..") << path << " is " << out << " or under it";
      }
    }
    for (const fs::path& entry : {foreign / "dentro" / "x.txt", root_ / "otra" / "objetivo.txt",
                                  data_dir() / "unido.apartado" / "z.txt"}) {
      EXPECT_TRUE(folders_.extra_entries.contains(entry)) << entry << " keeps its entries";
    }
    // What earlier installations set aside is still there as it was, never moved again.
    for (const auto& name : set_aside_before) EXPECT_TRUE(fs::exists(fs::symlink_status(data_dir() / name))) << name;
    EXPECT_THAT(steps(), Not(::testing::Contains(::testing::HasSubstr(".apartado →"))));
    // What is kept ends as before: in place and reset, its files included.
    for (const std::string folder : {"auditoria", "descargas"}) {
      const bool kept = c.kept.contains(folder);
      EXPECT_EQ(fs::exists(fs::symlink_status(data_dir() / folder)), kept) << folder;
      if (!kept) continue;
      EXPECT_EQ(platform::read_file(data_dir() / folder / "sesiones-1.log").value_or("?"), "ayer\n");
      EXPECT_FALSE(folders_.extra_entries.contains(data_dir() / folder / "sesiones-1.log")) << folder;
    }
    for (const char* store : {"device.key", "device_id", "unattended.phc"}) {
      EXPECT_THAT(folders_.reset, ::testing::Contains(data_dir() / store));
    }
    EXPECT_EQ(out_.str(), expected_success_output("", password_shown()));
  }
}

// A service folder an ordinary user could write into (an entry of their own on it) is
// judged only once the access steps have taken that entry away: whatever the user left
// there until then is seen.
TEST_F(InstallTest, WhatAUserLeavesInAServiceFolderBeforeItIsClosedIsSeen) {
  fs::create_directories(data_dir() / "auditoria");
  fs::permissions(data_dir(), fs::perms::owner_all);
  ASSERT_TRUE(platform::write_file_atomic(data_dir() / "auditoria" / "sesiones-20000.log", std::string_view("ayer\n")));
  fs::create_directories(root_ / "otra");
  ASSERT_TRUE(platform::write_file_atomic(root_ / "otra" / "objetivo.txt", std::string_view("")));
  const fs::path audit = data_dir() / "auditoria";
  folders_.extra_entries[audit] = {
      platform::AccessEntry{.account = platform::FolderOwner::other, .full_control = true, .for_contents = true}};
  // The user plants a link while they still can: up to the reset of the folder's access.
  folders_.before = [&](const std::string& key) {
    if (key != "restablecer auditoria" || !folders_.extra_entries.contains(audit)) return;
    fs::create_symlink(root_ / "otra" / "objetivo.txt", audit / "sesiones-99999.log");
  };

  ASSERT_EQ(install(), 0) << err_.str();
  ASSERT_TRUE(fs::exists(fs::symlink_status(data_dir() / "auditoria.apartado" / "sesiones-99999.log")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(audit)));
  EXPECT_EQ(platform::read_file(root_ / "otra" / "objetivo.txt").value_or("?"), "");
}

// Whoever may create in the program-data folder can put a link or a file at the data
// folder's name before any installation: it goes aside itself, never followed, and a new
// folder takes its place.
TEST_F(InstallTest, ALinkOrAFileAtTheNameIsSetAsideItself) {
  enum class Planted { symbolic_link, junction, file };
  struct Case {
    std::string what;
    Planted planted;
    std::string reason;
  };
  const Case cases[] = {
      {"a symbolic link", Planted::symbolic_link, "es un enlace"},
      {"a junction", Planted::junction, "es un enlace"},
      {"a file", Planted::file, "no es una carpeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_on_a_clean_machine();
    switch (c.planted) {
      case Planted::symbolic_link:
        fs::create_directory_symlink(root_ / "otra", data_dir());
        break;
      case Planted::junction:
        // The standard library sees a folder here; only the reparse-point check tells.
        fs::create_directory_symlink(root_ / "otra", data_dir());
        folders_.junctions = {data_dir()};
        break;
      case Planted::file:
        ASSERT_TRUE(platform::write_file_atomic(data_dir(), std::string_view("un archivo")));
        break;
    }
    log::CaptureSink logs;

    ASSERT_EQ(install(), 0) << err_.str();
    folders_.junctions.clear();
    EXPECT_THAT(steps(), ::testing::IsSupersetOf({"apartar Quelto → Quelto.apartado", "crear Quelto"}));
    EXPECT_THAT(steps(), Not(::testing::Contains("permisos Quelto.apartado")));
    const fs::path aside = root_ / "ProgramData" / "Quelto.apartado";
    if (c.planted == Planted::file) {
      EXPECT_EQ(platform::read_file(aside).value_or("?"), "un archivo");
    } else {
      EXPECT_TRUE(fs::is_symlink(aside));
    }
    EXPECT_TRUE(fs::is_empty(root_ / "otra"));  // nothing written through the link
    EXPECT_EQ(fs::symlink_status(data_dir()).type(), fs::file_type::directory);
    EXPECT_EQ(out_.str(), expected_success_output("..", password_shown()));
    EXPECT_EQ(set_aside_reason(logs), c.reason);
  }
}

// Names set aside cannot all be taken in advance: a user who fills the plain name and a
// thousand and more numbered ones beside it still leaves the installation its name.
TEST_F(InstallTest, SetAsideNamesFilledInAdvanceDoNotStopTheInstallation) {
  fs::create_directories(root_ / "ProgramData");
  ASSERT_TRUE(platform::write_file_atomic(data_dir(), std::string_view("un archivo")));
  ASSERT_TRUE(platform::write_file_atomic(root_ / "ProgramData" / "Quelto.apartado", std::string_view("lleno")));
  for (int n = 1; n <= 2000; ++n) {
    ASSERT_TRUE(platform::write_file_atomic(root_ / "ProgramData" / ("Quelto.apartado-" + std::to_string(n)),
                                            std::string_view("lleno")));
  }
  ASSERT_EQ(install(), 0) << err_.str();
  EXPECT_THAT(steps(), ::testing::IsSupersetOf({"apartar Quelto → Quelto.apartado (ocupado)",
                                               "apartar Quelto → Quelto.apartado-*", "crear Quelto"}));
  EXPECT_EQ(platform::read_file(set_aside_with_random_part(root_ / "ProgramData", "Quelto")).value_or("?"), "un archivo");
  EXPECT_EQ(platform::read_file(root_ / "ProgramData" / "Quelto.apartado").value_or("?"), "lleno");
  EXPECT_EQ(fs::symlink_status(data_dir()).type(), fs::file_type::directory);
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
       {"mirar Quelto", "crear Quelto", "mirar Quelto", "permisos Quelto", "apartar Quelto → Quelto.apartado",
        "crear Quelto", "permisos Quelto", "icacls /setowner", "icacls /setowner"},
       ""},
      {"the administrators' folder is adopted", platform::FolderOwner::administrators, false, 1,
       {"mirar Quelto", "crear Quelto", "mirar Quelto", "permisos Quelto", "icacls /inheritance:r", "listar Quelto",
        "restablecer device.key", "permisos Quelto", "icacls /setowner", "icacls /setowner"},
       ""},
      {"a link is moved aside itself", platform::FolderOwner::administrators, true, 1,
       {"mirar Quelto", "crear Quelto", "mirar Quelto", "apartar Quelto → Quelto.apartado", "crear Quelto",
        "permisos Quelto", "icacls /setowner", "icacls /setowner"},
       ""},
      {"a name that keeps reappearing is given up", platform::FolderOwner::other, false, 3,
       {"mirar Quelto", "crear Quelto", "mirar Quelto", "permisos Quelto", "apartar Quelto → Quelto.apartado",
        "crear Quelto", "mirar Quelto", "permisos Quelto", "apartar Quelto → Quelto.apartado (ocupado)",
        "apartar Quelto → Quelto.apartado-*", "crear Quelto"},
       "el directorio de datos " + data + " reaparece cada vez que se lo crea: no se usa"},
  };
  fs::create_directories(root_ / "otra");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    fs::remove_all(root_ / "ProgramData");
    folders_.clear_owners();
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
      fs::permissions(data_dir(), fs::perms::owner_all);
      folders_.set_owner(data_dir(), c.owner);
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

// Each step from the new verifier on fails in turn, in a reinstall: afterwards either the
// old password still works (the new one never took its place) or the new one was shown.
TEST_F(InstallTest, NoFailingStepAfterTheVerifierLeavesTheUserWithoutAPasswordThatWorks) {
  ASSERT_EQ(install(), 0) << err_.str();
  const std::string first_password = password_shown();
  ASSERT_TRUE(unattended_matches(first_password));
  const auto target = [](const RecordingRunner::Run& run) { return fs::path(run.args.at(0)).filename().string(); };
  const auto is_verifier = [&](const RecordingRunner::Run& run) {
    return run.program == "icacls" && target(run).starts_with(".unattended.phc.tmp-");
  };
  const auto is_key = [&](const RecordingRunner::Run& run) {
    return run.program == "icacls" && target(run) == "device.key";
  };
  const auto is_sc = [](std::string_view operation) {
    return [operation](const RecordingRunner::Run& run) { return run.program == "sc" && run.args.at(0) == operation; };
  };
  using Answer = Result<platform::CommandOutput>;
  const Answer denied = platform::CommandOutput{5, "", "Acceso denegado\r\n"};
  const Answer not_started = fail("sin la herramienta");
  const Answer sc_failed = platform::CommandOutput{1060, "[SC] error 1060\r\n", ""};
  enum class After { old_password_works, new_password_shown };
  struct Case {
    std::string what;
    std::function<bool(const RecordingRunner::Run&)> fails;
    Answer answer;
    After after;
    bool installed;
  };
  const Case cases[] = {
      {"the new verifier's owner step fails", is_verifier, denied, After::old_password_works, false},
      {"the new verifier's owner step cannot start", is_verifier, not_started, After::old_password_works, false},
      {"the key's owner step fails", is_key, denied, After::new_password_shown, false},
      {"sc delete fails", is_sc("delete"), sc_failed, After::new_password_shown, true},
      {"sc create fails", is_sc("create"), sc_failed, After::new_password_shown, false},
      {"sc create cannot start", is_sc("create"), not_started, After::new_password_shown, false},
      {"sc description fails", is_sc("description"), sc_failed, After::new_password_shown, true},
      {"sc failure fails", is_sc("failure"), sc_failed, After::new_password_shown, true},
      {"sc start fails", is_sc("start"), sc_failed, After::new_password_shown, false},
  };
  std::string working = first_password;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    runner_.answer = [&](const RecordingRunner::Run& run) -> std::optional<Answer> {
      if (c.fails(run)) return c.answer;
      return std::nullopt;
    };
    EXPECT_EQ(install(), c.installed ? 0 : 1);
    const std::string shown = password_shown_in(out_.str() + err_.str());
    if (c.after == After::old_password_works) {
      EXPECT_EQ(shown, "") << err_.str();
      EXPECT_TRUE(unattended_matches(working));
    } else {
      ASSERT_EQ(shown.size(), 32u) << out_.str() << err_.str();
      EXPECT_TRUE(unattended_matches(shown));
      EXPECT_FALSE(unattended_matches(working));
      if (!c.installed) {
        EXPECT_THAT(err_.str(), ::testing::EndsWith(password_lines(shown) + "  Apretá Enter para cerrar.\n"));
      }
      working = shown;
    }
    for (const auto& name : names_in(data_dir())) EXPECT_THAT(name, Not(HasSubstr(".tmp-"))) << name;
  }
  // The failure before the verifier reads as what it was.
  start_over();
  runner_.answer = [&](const RecordingRunner::Run& run) -> std::optional<Answer> {
    if (is_verifier(run)) return denied;
    return std::nullopt;
  };
  EXPECT_EQ(install(), 1);
  EXPECT_EQ(err_.str(), "\n  No se pudo instalar: guardando la credencial de acceso: ajustando los permisos del "
                        "directorio de datos: haciendo dueños a los administradores: Acceso denegado\n\n  Apretá "
                        "Enter para cerrar.\n");
}

// The service uses a folder at its data path only when it is what an installation leaves,
// and makes a missing one so from its creation; whatever else stands there is refused
// before anything in it is read or written.
TEST_F(InstallTest, TheServiceUsesOnlyADataFolderThatIsWhatAnInstallationLeaves) {
  using platform::AccessEntry;
  using platform::FolderOwner;
  struct Case {
    std::string what;
    std::function<void()> leave;
    std::optional<std::string> refused;  // the reason; none: used
  };
  const AccessEntry users{.account = FolderOwner::other, .full_control = false, .for_contents = true};
  const Case cases[] = {
      {"a folder an installation left", [&] {
         fs::create_directories(data_dir());
         fs::permissions(data_dir(), fs::perms::owner_all);
         ASSERT_TRUE(platform::write_file_atomic(data_dir() / "unattended.phc", std::string_view("del instalador")));
       }, std::nullopt},
      {"nothing", [] {}, std::nullopt},
      {"a user's folder holding a verifier", [&] {
         fs::create_directories(data_dir());
         fs::permissions(data_dir(), fs::perms::owner_all);
         ASSERT_TRUE(platform::write_file_atomic(data_dir() / "unattended.phc", std::string_view("del usuario")));
         folders_.set_owner(data_dir(), FolderOwner::other);
       }, "su dueño es otra cuenta"},
      {"a link", [&] { fs::create_directory_symlink(root_ / "otra", data_dir()); }, "es un enlace"},
      {"a junction", [&] {
         fs::create_directories(data_dir());
         fs::permissions(data_dir(), fs::perms::owner_all);
         folders_.junctions = {data_dir()};
       }, "es un enlace"},
      {"a file", [&] { ASSERT_TRUE(platform::write_file_atomic(data_dir(), std::string_view("x"))); }, "no es una carpeta"},
      {"the administrators' folder with an entry for users", [&] {
         fs::create_directories(data_dir());
         fs::permissions(data_dir(), fs::perms::owner_all);
         folders_.extra_entries = {{data_dir(), {users}}};
       }, "da acceso a otra cuenta"},
      {"the administrators' folder inheriting from above", [&] {
         fs::create_directories(data_dir());
         fs::permissions(data_dir(), fs::perms::owner_all);
         folders_.inheriting = {data_dir()};
       }, "hereda permisos de la carpeta de arriba"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_on_a_clean_machine();
    c.leave();
    const auto before = fs::exists(data_dir()) && fs::is_directory(fs::symlink_status(data_dir()))
                            ? names_in(data_dir())
                            : std::set<std::string>{};

    EXPECT_EQ(refuse_service_data_folder(folders_, folders_, data_dir()), c.refused);
    if (c.refused) {
      // Looked at, never into: nothing listed, made, moved or written.
      for (const auto& step : steps()) EXPECT_TRUE(step == "mirar Quelto" || step == "permisos Quelto") << step;
      if (fs::is_directory(fs::symlink_status(data_dir()))) {
        EXPECT_EQ(names_in(data_dir()), before);
      }
      EXPECT_TRUE(fs::is_empty(root_ / "otra"));
    } else {
      EXPECT_EQ(fs::status(data_dir()).permissions(), fs::perms::owner_all);
      EXPECT_EQ(folders_.owner_of(data_dir()), FolderOwner::administrators);
      EXPECT_EQ(names_in(data_dir()), before);
    }
  }
  // A missing folder is made closed from its first instant, then read back.
  start_over();
  fs::remove_all(root_ / "ProgramData");
  EXPECT_EQ(refuse_service_data_folder(folders_, folders_, data_dir()), std::nullopt);
  EXPECT_THAT(steps(), ElementsAre("mirar Quelto", "crear Quelto", "permisos Quelto"));
  // One made by someone else between the look and the creation is judged like any other.
  start_over();
  fs::remove_all(root_ / "ProgramData");
  folders_.before = [&](const std::string& key) {
    if (key != "crear Quelto") return;
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::all);
  };
  EXPECT_EQ(refuse_service_data_folder(folders_, folders_, data_dir()), "da acceso a otra cuenta");
  folders_.before = nullptr;
}

// A reinstall sets aside an earlier folder that is closed to users but not exactly as an
// installation leaves it, and then stops; the old service, still registered, starts again
// at the next boot with the same data path. A user who has put a folder of their own there
// meanwhile, with a verifier for a password they chose, gets nothing from it.
TEST_F(InstallTest, AfterAnInstallationThatStoppedTheServiceRefusesAUsersFolderAtItsPath) {
  ASSERT_EQ(install(), 0) << err_.str();
  const std::string first_password = password_shown();
  // An administrator's "Continue" in Explorer added an entry for their own account.
  folders_.extra_entries[data_dir()] = {platform::AccessEntry{.account = platform::FolderOwner::other,
                                                              .full_control = true, .for_contents = true}};
  start_over();
  // The user wins the moment between the move and the creation, every time.
  folders_.before = [&](const std::string& key) {
    if (key != "crear Quelto") return;
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
    folders_.set_owner(data_dir(), platform::FolderOwner::other);
  };
  EXPECT_EQ(install(), 1);
  folders_.before = nullptr;
  EXPECT_THAT(err_.str(), HasSubstr("reaparece cada vez que se lo crea"));
  EXPECT_THAT(steps(), ::testing::Contains(::testing::StartsWith("apartar Quelto → Quelto.apartado")));

  // The user's own folder at the name, holding a verifier for a password of their choice.
  fs::remove_all(data_dir());
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::owner_all);
  folders_.set_owner(data_dir(), platform::FolderOwner::other);
  auto credentials = crypto::load_credentials(data_dir(), crypto::kTrustTokenKdfParams);
  ASSERT_TRUE(credentials);
  ASSERT_TRUE(crypto::enable_unattended(*credentials, "contraseña-del-usuario"));
  const auto planted = names_in(data_dir());
  start_over();
  EXPECT_EQ(refuse_service_data_folder(folders_, folders_, data_dir()), "su dueño es otra cuenta");
  EXPECT_EQ(names_in(data_dir()), planted);
}

}  // namespace
}  // namespace quelto::agent
