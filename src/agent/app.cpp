#include "agent/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <ostream>
#include <system_error>

#include "agent/connect_loop.hpp"
#include "agent/data_folder_access.hpp"
#include "agent/instalar.hpp"
#include "agent/one_shot.hpp"
#include "agent/options.hpp"
#include "agent/version.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "crypto/credentials.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"
#include "signaling/util.hpp"

namespace quelto::agent {

namespace {

namespace asio = boost::asio;

void print_start_summary(std::ostream& out, const std::string& fingerprint, const crypto::Credentials& credentials) {
  out << "\n  Fingerprint de este equipo:\n  " << fingerprint << "\n\n  Contraseña de sesión:  "
      << credentials.session_password_text << "\n";
  if (credentials.unattended_verifier) out << "  Acceso desatendido:    habilitado\n";
  out << "\n";
  out.flush();
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "excepción desconocida";
  }
}

// The allocator gives each thread that allocates an arena of its own, up to eight per
// processor, and keeps what is freed into it: with the pool's workers, the WebRTC stack's
// and the encoder's threads all allocating, the resident size grew from 77 MB after the
// first of 50 sessions to 232 MB after the last. Capped at two arenas, and with what an
// ended session freed handed back to the system (see the service loop), it stays at
// 29 MB; the CPU per video frame did not change.
void limit_allocator_arenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
}

// A console or pipe that goes away must not end the agent: a write to it fails (EPIPE)
// instead, and the log writer stops writing there.
void ignore_broken_pipes() {
#if defined(SIGPIPE)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace

bool is_installation_run(const std::vector<std::string>& args) {
  return args.empty() || std::ranges::find(args, "--instalar") != args.end();
}

asio::awaitable<Status> run_agent(std::vector<std::string> args, asio::any_io_executor tasks,
                                  platform::ProcessRole role) {
  log::init_from_environment();
  if (is_installation_run(args)) co_return co_await install_agent();

  auto parsed = parse_options(args, platform::process_environment());
  if (!parsed) co_return fail(std::move(parsed.error()));
  if (const auto* exit = std::get_if<PrintAndExit>(&*parsed)) {
    log::console() << exit->text << std::flush;
    co_return Status{};
  }
  AgentConfig config = std::get<AgentConfig>(std::move(*parsed));

  if (role == platform::ProcessRole::service) {
    if (const auto refused = refuse_service_data_folder(platform::system_folder_access(),
                                                        platform::system_protected_folders(), config.data_dir)) {
      log::error(kAgentTarget, "el servicio no usa su directorio de datos",
                 {log::field("directorio", config.data_dir.string()), log::field("motivo", *refused)});
      co_return fail(Error(*refused).context("el servicio no usa el directorio de datos " + config.data_dir.string()));
    }
  }
  auto identity = crypto::load_or_create_identity(config.data_dir);
  if (!identity) co_return fail(std::move(identity.error()).context("no se pudo cargar la identidad del dispositivo"));
  auto credentials = crypto::load_credentials(config.data_dir, crypto::kCredentialKdfParams);
  if (!credentials) co_return fail(std::move(credentials.error()).context("no se pudieron cargar las credenciales"));
  credentials->rotation_period = rotation_period(config.rotation_hours);

  if (config.set_unattended) co_return enable_unattended_action(*credentials, *config.set_unattended, log::console());
  if (config.one_time_code) co_return one_time_code_action(*credentials, config.view_only, log::console());

  const std::string fingerprint = crypto::fingerprint_text(crypto::fingerprint_of(identity->identity.public_key()));
  log::info(kAgentTarget, "arrancando", {log::field("version", kVersion), log::field("fingerprint", fingerprint)});
  print_start_summary(log::console(), fingerprint, *credentials);

  // Spellings of one viewer in an older file merge as they stand at this moment.
  crypto::LockoutRegistry lockout =
      crypto::load_lockout_registry(config.data_dir, signaling::unix_time_ms(system_wall_clock()));
  AgentState agent{std::move(config), std::move(*identity), std::move(*credentials), std::move(lockout)};
  const ConnectLoopSeams seams = agent_connect_seams(std::move(tasks));
  co_await run_connect_loop(agent, seams);
  co_return Status{};
}

// Two, whatever the processor count. The pool runs only spawned tasks, and all but the
// video loop wait on I/O almost all the time; the video loop holds a worker while it
// converts and encodes a frame (the encoder has threads of its own), so a second worker
// keeps the channel pumps, the signaling connection and tunnel streams moving meanwhile.
// Measured with one 720p display (bench/e2e_soak.py): one worker per processor (8) gave
// the same CPU per frame and bulk throughput as two, but 6 more threads while idle and
// 63 MB instead of 56 MB while streaming, with the resident size after each session
// wandering between 29 and 36 MB instead of staying at 29 MB.
unsigned default_worker_count() { return 2; }

Status drive(const MainTask& main, unsigned workers) {
  // Run by this thread alone: whatever the main task awaits resumes here.
  asio::io_context loop(1);
  asio::thread_pool pool(std::max(1u, workers));
  std::optional<Status> result;
  asio::co_spawn(loop, main(pool.get_executor()), [&](std::exception_ptr error, Status status) {
    result.emplace(error ? fail(exception_text(error)) : std::move(status));
    loop.stop();
  });
  loop.run();
  pool.stop();
  pool.join();
  return result ? std::move(*result) : fail("el programa terminó sin resultado");
}

int start_runtime(int argc, char** argv, platform::ProcessRole role) {
  // Both before any other thread exists.
  limit_allocator_arenas();
  ignore_broken_pipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  Status result;
  try {
    result = drive(
        [&args, role](asio::any_io_executor tasks) { return run_agent(std::move(args), std::move(tasks), role); },
        default_worker_count());
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  // What the run printed and logged goes out before the error and before the end (a
  // stalled output is left behind).
  log::wait_written();
  if (!result) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}

int process_main(int argc, char** argv, const ProcessEntry& entry) {
  // First of all: the installer runs elevated from the user's Downloads folder and the
  // service as SYSTEM, and no library may be taken from there or from the PATH.
  entry.limit_library_search();
  // Started by the service manager, the process must register with it at once; the
  // limit loads nothing and is over in no time.
  return entry.run_under_service_manager(
      kServiceName, [&](platform::ProcessRole role) { return entry.start_runtime(argc, argv, role); });
}

}  // namespace quelto::agent
