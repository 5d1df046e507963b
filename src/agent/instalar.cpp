#include "agent/instalar.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "agent/data_folder_access.hpp"
#include "agent/data_folders.hpp"
#include "agent/session/bulk_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "crypto/credentials.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"
#include "crypto/trust.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "signaling/util.hpp"

namespace quelto::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExecutableName = "quelto-agent.exe";
constexpr std::string_view kDeviceKeyFile = "device.key";
constexpr std::string_view kDeviceIdFile = "device_id";
// Tools of the Windows system folder, run as "<name>.exe" there.
constexpr std::string_view kServiceTool = "sc";
constexpr std::string_view kAccessTool = "icacls";

std::string box_line() {
  std::string line = "  ";
  for (int i = 0; i < 60; ++i) line += "─";
  return line;
}

// A tool's output as text, whatever its encoding.
std::string decoded(const std::string& output) { return session::lossy_utf8(output); }

// A tool of the system folder, by its absolute path and with that folder as its working
// folder: a bare name would be looked for first beside the installer, in a folder its
// user may write.
Result<platform::CommandOutput> run_system_tool(const InstallSeams& seams, std::string_view tool,
                                                std::span<const std::string> args) {
  auto folder = seams.system_folder();
  if (!folder) return fail(std::move(folder.error()).context("buscando la carpeta del sistema"));
  return seams.runner.run(*folder / fmt::format("{}.exe", tool), args, *folder);
}

// One run of `sc` whose outcome does not matter.
void run_sc_ignoring_result(const InstallSeams& seams, const std::vector<std::string>& args) {
  (void)run_system_tool(seams, kServiceTool, args);
}

// The program folder with the running executable in it. A service left from an earlier
// installation is stopped first: Windows does not let a running executable be replaced.
Status install_program(const InstallSeams& seams, const InstallPaths& paths, platform::RunningProgram& running) {
  std::error_code ec;
  fs::create_directories(paths.program_dir, ec);
  if (ec) return fail(Error::from_error_code(ec).context("creando " + paths.program_dir.string()));

  run_sc_ignoring_result(seams, {"stop", std::string(kServiceName)});
  if (running.path() != paths.executable) {
    if (fs::exists(paths.executable, ec)) seams.sleep(kServiceStopPause);
    if (auto copied = running.copy_to(paths.executable); !copied) {
      return fail(std::move(copied.error()).context("copiando a " + paths.executable.string()));
    }
  }
  seams.out << "  ✓ programa en " << paths.program_dir.string() << "\n";
  return {};
}

// What the agent's stores keep in the data folder: the identity and device ID, the
// unattended verifier, trust tokens, the lockout registry and the one-time codes.
constexpr std::array<std::string_view, 6> kStoreFiles = {kDeviceKeyFile,
                                                         kDeviceIdFile,
                                                         crypto::kUnattendedFileName,
                                                         crypto::kTrustFileName,
                                                         crypto::kLockoutFileName,
                                                         crypto::kOneTimeCodesFileName};

constexpr std::array<std::string_view, 2> kServiceFolders = {kAuditFolderName, kReceivedFilesFolderName};

constexpr std::string_view kSystemSid = "*S-1-5-18";
constexpr std::string_view kAdministratorsSid = "*S-1-5-32-544";
constexpr std::string_view kAsideMark = ".apartado";
// Names tried for what is set aside: the plain one, then names with a random part, which
// whoever may create beside the folder cannot take in advance.
constexpr int kAsideNames = 16;
constexpr std::size_t kAsideRandomLength = 8;

// What a failed tool said, or its exit code when it said nothing.
std::string tool_failure(const platform::CommandOutput& run) {
  std::string text(text::trim_unicode_space(decoded(run.err)));
  if (text.empty()) text = std::string(text::trim_unicode_space(decoded(run.out)));
  if (text.empty()) text = fmt::format("{} terminó con el código {}", kAccessTool, run.exit_code);
  return text;
}

// One `icacls` run that must work; `doing` names it in the error.
Status run_access_tool(const InstallSeams& seams, std::vector<std::string> args, std::string_view doing) {
  auto run = run_system_tool(seams, kAccessTool, args);
  std::optional<Error> failure;
  if (!run) {
    failure = std::move(run.error());
  } else if (run->exit_code != 0) {
    failure = Error(tool_failure(*run));
  }
  if (!failure) return {};
  return fail(std::move(*failure).context(std::string(doing)).context("ajustando los permisos del directorio de datos"));
}

// A real entry, no link, that the administrators or SYSTEM own, and a file with no other
// name: the service writes nothing else. A second name could have been made by another
// account to a file it can write, and the service would write through it.
bool sound_entry(const platform::NamedNode& entry) {
  if (entry.owner == platform::FolderOwner::other) return false;
  if (entry.kind == platform::NodeKind::file) return entry.links == 1;
  return entry.kind == platform::NodeKind::folder;
}

// Deeper than the service ever writes (it writes files straight into its folders).
constexpr int kServiceFolderDepth = 16;

// Resets an entry the installation would keep, then judges it as it stands, read on the
// handle of the reset: once nothing but SYSTEM and the administrators can change it, what
// it is can no longer change after the look. An entry that is not sound as listed is left
// as it is, to be moved whole. A folder is listed only after its reset, so what another
// account could still add until then is seen; all it holds is reset and judged the same
// way, to every depth, and the walk stops at the first entry the service did not write.
// It never enters a link or a junction, and nothing below one is ever named: each entry
// is reset on its own, without reaching what it holds. A folder that cannot be listed is
// not sound: what is in it stays unknown.
Result<bool> reset_and_judge(const InstallSeams& seams, const fs::path& path, const platform::NamedNode& listed,
                             int depth) {
  if (!sound_entry(listed)) return false;
  auto reset = seams.folders.reset_access(path);
  if (!reset) {
    return fail(std::move(reset.error())
                    .context("quitando los permisos ajenos de " + path.string())
                    .context("ajustando los permisos del directorio de datos"));
  }
  if (!sound_entry(*reset)) return false;
  if (reset->kind != platform::NodeKind::folder) return true;
  // Judged by what the entry is now, so a file swapped for a folder cannot go deeper.
  if (depth < 0) return false;
  auto entries = seams.folders.entries_of(path);
  if (!entries) return false;
  for (const platform::NamedNode& entry : *entries) {
    auto sound = reset_and_judge(seams, path / entry.name, entry, depth - 1);
    if (!sound || !*sound) return sound;
  }
  return true;
}

// What an adopted folder keeps, because the service itself can have written it: a store
// file or one of the service's own folders with all it holds, each sound. The folder may
// have been open to ordinary users once (made by hand, left open by an older
// installation), so nothing else is the service's, and nothing else is reset: it moves
// aside as it is.
Result<bool> written_by_the_service(const InstallSeams& seams, const fs::path& data_dir,
                                    const platform::NamedNode& entry) {
  const bool service_name = entry.kind == platform::NodeKind::file
                                ? std::ranges::find(kStoreFiles, entry.name) != kStoreFiles.end()
                                : std::ranges::find(kServiceFolders, entry.name) != kServiceFolders.end();
  if (!service_name) return false;
  return reset_and_judge(seams, data_dir / entry.name, entry, kServiceFolderDepth);
}

// "<name>.apartado" or "<name>.apartado-<letters and digits>": what an earlier
// installation set aside.
bool is_set_aside(std::string_view name) {
  const auto mark = name.rfind(kAsideMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  std::string_view rest = name.substr(mark + kAsideMark.size());
  if (rest.empty()) return true;
  if (!rest.starts_with('-') || rest.size() == 1) return false;
  rest.remove_prefix(1);
  return std::ranges::all_of(rest, [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'); });
}

// Moves `path` itself (a link is moved, never followed) to a free name beside it:
// "<name>.apartado", else "<name>.apartado-<random>". What is set aside is never read again.
Result<fs::path> set_aside(const InstallSeams& seams, const fs::path& path) {
  const std::string name = path.filename().string();
  for (int n = 0; n < kAsideNames; ++n) {
    const std::string random = n == 0 ? "" : "-" + signaling::random_id(kAsideRandomLength);
    const fs::path aside = path.parent_path() / fmt::format("{}{}{}", name, kAsideMark, random);
    auto moved = seams.folders.move_if_free(path, aside);
    if (!moved) return fail(std::move(moved.error()).context("apartando " + path.string()));
    if (*moved) return aside;
  }
  return fail(Error("no queda un nombre libre").context("apartando " + path.string()));
}

Error not_restricted(const fs::path& data_dir, const std::string& unlike) {
  return Error(unlike).context("el directorio de datos " + data_dir.string() +
                               " no quedó sólo para SYSTEM y administradores");
}

// Read back before anything is written into the folder: a step that did not do all it was
// asked (`/grant:r` replaces only the named accounts' entries) stops the installation.
Status confirm_restricted(const InstallSeams& seams, const fs::path& data_dir) {
  auto access = seams.access.access_of(data_dir);
  if (!access) return fail(std::move(access.error()).context("leyendo los permisos del directorio de datos"));
  if (const auto unlike = unlike_an_installation(*access)) return fail(not_restricted(data_dir, *unlike));
  return {};
}

// Hands one entry the installation wrote, itself and not what a link leads to, to the
// administrators: a new file's owner is the elevated token's default owner, which a local
// policy may make the installing account, and the next installation keeps only what the
// administrators or SYSTEM own. One entry at a time: what was set aside is never touched.
Status hand_to_administrators(const InstallSeams& seams, const fs::path& entry) {
  return run_access_tool(seams, {entry.string(), "/setowner", std::string(kAdministratorsSid), "/L", "/Q"},
                         "haciendo dueños a los administradores");
}

// A folder left by an earlier installation, already closed to all but SYSTEM and the
// administrators, restricted where it stands: first the folder itself drops what it
// inherits and grants full control to SYSTEM and the administrators alone (links never
// followed: /L); then each entry the service can have written is reset to keep only what
// it inherits from the folder, so no other account can add anything more, and judged;
// then everything in it that the service did not write moves aside unread, so the service
// never reads a store file or writes through a sub-folder, link or lock file it did not
// make. What earlier installations set aside is not touched at all. A reset of the folder
// itself would hand it, and everything in it, to the program-data folder's inherited
// entries, where ordinary users may read and create.
Status restrict_adopted_folder(const InstallSeams& seams, const fs::path& data_dir) {
  const std::string folder = data_dir.string();
  if (auto closed = run_access_tool(seams,
                                    {folder, "/inheritance:r", "/grant:r", std::string(kSystemSid) + ":(OI)(CI)F",
                                     "/grant:r", std::string(kAdministratorsSid) + ":(OI)(CI)F", "/L", "/Q"},
                                    "dando acceso sólo a SYSTEM y administradores");
      !closed) {
    return closed;
  }
  auto entries = seams.folders.entries_of(data_dir);
  if (!entries) return fail(std::move(entries.error()).context("leyendo el directorio de datos"));
  std::vector<bool> kept;
  for (const platform::NamedNode& entry : *entries) {
    if (is_set_aside(entry.name)) {
      kept.push_back(false);
      continue;
    }
    auto written = written_by_the_service(seams, data_dir, entry);
    if (!written) return fail(std::move(written.error()));
    kept.push_back(*written);
  }
  // The key and the device ID the server gave that key are one identity: an ID kept
  // without its key would be offered, and shown, with another key.
  const auto key = std::ranges::find(*entries, kDeviceKeyFile, &platform::NamedNode::name);
  const bool key_kept = key != entries->end() && kept[static_cast<std::size_t>(key - entries->begin())];
  std::vector<std::string> moved;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const platform::NamedNode& entry = (*entries)[i];
    const bool keep = kept[i] && (entry.name != kDeviceIdFile || key_kept);
    if (keep || is_set_aside(entry.name)) continue;
    auto aside = set_aside(seams, data_dir / entry.name);
    if (!aside) return fail(std::move(aside.error()));
    moved.push_back(aside->filename().string());
  }
  if (!moved.empty()) {
    log::info(kInstallTarget, "lo que el agente no guarda en el directorio de datos queda apartado",
              {log::field("apartados", fmt::format("{}", fmt::join(moved, ", ")))});
  }
  return {};
}

// The data folder, made here or adopted from an earlier installation, for SYSTEM and the
// administrators alone. A folder is adopted only when its descriptor is already what an
// installation leaves: who owns a folder says nothing about who wrote in it, since a
// folder made where ordinary users may write keeps its owner when it is moved. Anything
// else at the name (another folder, a file, a link or junction, moved itself and never
// followed) is moved aside whole, unread, with whatever handles others still hold on it,
// and a new folder takes its place, with its restricted descriptor from its creation;
// whatever appears at the name meanwhile is judged in turn, and a name that keeps
// reappearing stops the installation. Either way the descriptor is read back before
// anything is written into the folder. Any failure stops the installation.
Status prepare_data_folder(const InstallSeams& seams, const fs::path& data_dir) {
  using Step = DataFolderLookFailure::Step;
  auto found = look_at_data_folder(seams.access, seams.folders, data_dir,
                                   [&](const std::string& reason) -> Result<UnlikeAtName> {
                                     auto aside = set_aside(seams, data_dir);
                                     if (!aside) return fail(std::move(aside.error()));
                                     log::warn(kInstallTarget,
                                               "el directorio de datos no era sólo de SYSTEM y administradores: sus "
                                               "archivos quedan apartados y no se leen",
                                               {log::field("apartado", aside->string()), log::field("motivo", reason)});
                                     return UnlikeAtName::cleared;
                                   });
  if (!found) {
    Error& error = found.error().error;
    switch (found.error().step) {
      case Step::looking:
        return fail(std::move(error).context("leyendo el directorio de datos"));
      case Step::reading_access:
        return fail(std::move(error).context("leyendo los permisos del directorio de datos"));
      case Step::creating:
      case Step::clearing:
        return fail(std::move(error));
      case Step::reappearing:
        break;
    }
    return fail("el directorio de datos " + data_dir.string() + " reaparece cada vez que se lo crea: no se usa");
  }
  if (found->unlike) return fail(not_restricted(data_dir, *found->unlike));
  if (found->made) return {};
  if (auto restricted = restrict_adopted_folder(seams, data_dir); !restricted) return restricted;
  return confirm_restricted(seams, data_dir);
}

// One `sc` run that must work: not started is `context`, a failing exit `failure` with
// the tool's output.
Status run_service_tool(const InstallSeams& seams, const std::vector<std::string>& args, std::string_view context,
                        std::string_view failure) {
  auto run = run_system_tool(seams, kServiceTool, args);
  if (!run) return fail(std::move(run.error()).context(std::string(context)));
  if (run->exit_code != 0) return fail(std::string(failure) + decoded(run->out));
  return {};
}

// The old service, stopped before the copy, is removed and created again.
Status install_service(const InstallSeams& seams, const fs::path& executable, const fs::path& data_dir) {
  const std::string name(kServiceName);
  const std::string command = service_command_line(executable, seams.service_signal, data_dir, seams.service_update_url);
  run_sc_ignoring_result(seams, {"delete", name});
  seams.sleep(kServiceRemovalPause);
  if (auto created = run_service_tool(seams,
                                      {"create", name, "binPath= " + command, "start=", "auto", "DisplayName=",
                                       std::string(kServiceDisplayName)},
                                      "creando el servicio", "no se pudo crear el servicio: ");
      !created) {
    return created;
  }
  run_sc_ignoring_result(seams, {"description", name, std::string(kServiceDescription)});
  run_sc_ignoring_result(seams, {"failure", name, "reset=", "86400", "actions=", "restart/5000/restart/10000/restart/30000"});
  return run_service_tool(seams, {"start", name}, "arrancando el servicio",
                          "el servicio quedó instalado pero no arrancó: ");
}

std::optional<std::string> read_device_id(const fs::path& file) {
  const auto text = platform::read_file(file);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The device ID the service writes once it has registered, or nothing after 45 s.
std::optional<std::string> wait_for_device_id(const InstallSeams& seams, const fs::path& data_dir) {
  const fs::path file = data_dir / kDeviceIdFile;
  const auto deadline = seams.clock.now() + kRegistrationWait;
  for (;;) {
    if (seams.clock.now() >= deadline) return std::nullopt;
    if (auto id = read_device_id(file)) return id;
    seams.sleep(kRegistrationPollPeriod);
    seams.out << "." << std::flush;
  }
}

void print_install_summary(const InstallSeams& seams, const std::optional<std::string>& device_id,
                           const std::string& fingerprint, const std::string& password) {
  std::ostream& out = seams.out;
  out << box_line() << "\n";
  if (device_id) {
    out << "  Quelto quedó instalado y andando.\n\n"
        << "  Pasale estos dos datos a quien te va a dar soporte:\n\n"
        << "      Número de este equipo:  " << signaling::format_device_id(*device_id) << "\n"
        << "      Contraseña:             " << password << "\n\n"
        << "  Y este código, para que confirme que es tu equipo y no otro:\n\n"
        << "      " << fingerprint << "\n\n"
        << "  Anotalos ahora: la contraseña no se vuelve a mostrar.\n";
  } else {
    out << "  Quelto quedó instalado, pero **no llegó al servidor**.\n\n"
        << "  Suele ser el firewall o la conexión a internet. El servicio va a\n"
        << "  seguir intentando solo; cuando lo consiga, el número aparece en:\n\n"
        << "      C:\\ProgramData\\Quelto\\device_id\n\n"
        << "  Guardá la contraseña igual, que no se vuelve a mostrar:\n\n"
        << "      Contraseña:  " << password << "\n"
        << "      Código:      " << fingerprint << "\n";
  }
  out << box_line() << "\n\n  Apretá Enter para cerrar.\n" << std::flush;
  std::string line;
  std::getline(seams.in, line);
}

// `password_in_force` is set once the new access password has replaced the old one: from
// then on a failure must show it, or the user would be left with no password that works.
Status install_elevated(const InstallSeams& seams, std::optional<std::string>& password_in_force) {
  const InstallPaths paths = install_paths(seams.environment);
  seams.out << "\n  Instalando Quelto…\n\n";
  // Held from now until the copy, before anything is installed: whoever can write the
  // folder it was started from must not get another file copied in its place.
  auto running = seams.hold_running_program();
  if (!running) return fail(std::move(running.error()).context("no se pudo saber qué binario corre"));
  if (auto program = install_program(seams, paths, **running); !program) return program;

  if (auto prepared = prepare_data_folder(seams, paths.data_dir); !prepared) return prepared;
  seams.out << "  ✓ datos en " << paths.data_dir.string() << " (sólo SYSTEM y administradores)\n";

  const std::string password = signaling::random_id(kAccessPasswordLength);
  auto credentials = crypto::load_credentials(paths.data_dir, seams.kdf_params);
  if (!credentials) return fail(std::move(credentials.error()).context("preparando las credenciales"));
  // The new verifier is the administrators' before it takes the old one's place: until
  // then a failure leaves the old password working.
  if (auto enabled = crypto::enable_unattended(
          *credentials, password, [&](const fs::path& staged) { return hand_to_administrators(seams, staged); });
      !enabled) {
    return fail(std::move(enabled.error()).context("guardando la credencial de acceso"));
  }
  password_in_force = password;
  seams.out << "  ✓ credencial de acceso generada\n";

  auto identity = crypto::load_or_create_identity(paths.data_dir);
  if (!identity) return fail(std::move(identity.error()).context("creando la identidad del equipo"));
  if (auto owned = hand_to_administrators(seams, paths.data_dir / kDeviceKeyFile); !owned) return owned;
  if (auto service = install_service(seams, paths.executable, paths.data_dir); !service) return service;

  seams.out << "  ✓ servicio instalado, arranca con el equipo\n  · conectando al servidor" << std::flush;
  const auto device_id = wait_for_device_id(seams, paths.data_dir);
  seams.out << "\n";
  if (device_id) {
    seams.out << "  ✓ el equipo se registró\n\n";
  } else {
    seams.out << "  ! el equipo todavía no se pudo conectar al servidor\n\n";
  }
  const std::string fingerprint = crypto::fingerprint_text(crypto::fingerprint_of(identity->identity.public_key()));
  print_install_summary(seams, device_id, fingerprint, password);
  return {};
}

Status request_elevation(const InstallSeams& seams) {
  seams.out << "\n  Quelto necesita permisos de administrador para instalarse.\n  Windows va a pedir confirmación.\n\n"
            << std::flush;
  auto running = seams.current_executable();
  if (!running) return fail(std::move(running.error()));
  if (!seams.elevation.request_elevated_start(*running, "--instalar")) {
    return fail("no se pudo pedir permisos de administrador. Si apretaste «No» en el aviso de Windows, volvé a intentarlo.");
  }
  return {};
}

}  // namespace

InstallPaths install_paths(const platform::Environment& environment) {
  const fs::path program_files = environment("ProgramFiles").value_or("C:\\Program Files");
  const fs::path program_data = environment("ProgramData").value_or("C:\\ProgramData");
  const fs::path program_dir = program_files / kServiceName;
  return InstallPaths{program_dir, program_dir / kExecutableName, program_data / kServiceName};
}

std::string service_command_line(const fs::path& executable, std::string_view signal_url, const fs::path& data_dir,
                                 std::string_view update_url) {
  const auto quoted = [](std::string_view text) { return platform::quote_windows_argument(text, true); };
  return quoted(executable.string()) + " --signal " + quoted(signal_url) + " --data-dir " + quoted(data_dir.string()) +
         " --actualizaciones " + quoted(update_url);
}

int run_installation(const InstallSeams& seams) {
  std::optional<std::string> password_in_force;
  const Status done =
      seams.elevation.is_elevated() ? install_elevated(seams, password_in_force) : request_elevation(seams);
  if (done) return 0;
  seams.out.flush();
  seams.err << "\n  No se pudo instalar: " << done.error().to_string() << "\n\n";
  if (password_in_force) {
    seams.err << "  La contraseña de acceso nueva ya quedó guardada; anotala, que no se vuelve a mostrar:\n\n"
              << "      Contraseña:  " << *password_in_force << "\n\n";
  }
  seams.err << "  Apretá Enter para cerrar.\n" << std::flush;
  std::string line;
  std::getline(seams.in, line);
  return 1;
}

boost::asio::awaitable<Status> install_agent() {
  const InstallSeams seams{
      .environment = platform::process_environment(),
      .elevation = platform::system_elevation(),
      .runner = platform::system_command_runner(),
      .access = platform::system_folder_access(),
      .folders = platform::system_protected_folders(),
      .current_executable = [] { return platform::current_executable(); },
      .hold_running_program = [] { return platform::hold_running_program(); },
      .system_folder = [] { return platform::system_folder(); },
      .out = log::console(log::ConsoleFlush::waits),
      .err = std::cerr,
      .in = std::cin,
      .clock = system_monotonic_clock(),
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
  const int exit_code = run_installation(seams);
  if (exit_code != 0) {
    // The failure has been shown and acknowledged: nothing is left to report.
    log::wait_written();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  co_return Status{};
}

}  // namespace quelto::agent
