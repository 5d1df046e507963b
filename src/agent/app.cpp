#include "agent/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <thread>

#include "agent/connect_loop.hpp"
#include "agent/instalar.hpp"
#include "agent/one_shot.hpp"
#include "agent/options.hpp"
#include "agent/version.hpp"
#include "common/log.hpp"
#include "crypto/credentials.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"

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

}  // namespace

bool is_installation_run(const std::vector<std::string>& args) {
  return args.empty() || std::ranges::find(args, "--instalar") != args.end();
}

asio::awaitable<Status> run_agent(std::vector<std::string> args) {
  log::init_from_environment();
  if (is_installation_run(args)) co_return co_await install_agent();

  auto parsed = parse_options(args, platform::process_environment());
  if (!parsed) co_return fail(std::move(parsed.error()));
  if (const auto* exit = std::get_if<PrintAndExit>(&*parsed)) {
    std::cout << exit->text << std::flush;
    co_return Status{};
  }
  AgentConfig config = std::get<AgentConfig>(std::move(*parsed));

  auto identity = crypto::load_or_create_identity(config.data_dir);
  if (!identity) co_return fail(std::move(identity.error()).context("no se pudo cargar la identidad del dispositivo"));
  auto credentials = crypto::load_credentials(config.data_dir, crypto::kCredentialKdfParams);
  if (!credentials) co_return fail(std::move(credentials.error()).context("no se pudieron cargar las credenciales"));
  credentials->rotation_period = rotation_period(config.rotation_hours);

  if (config.set_unattended) co_return enable_unattended_action(*credentials, *config.set_unattended, std::cout);
  if (config.one_time_code) co_return one_time_code_action(*credentials, config.view_only, std::cout);

  const std::string fingerprint = crypto::fingerprint_text(crypto::fingerprint_of(identity->identity.public_key()));
  log::info(kAgentTarget, "arrancando", {log::field("version", kVersion), log::field("fingerprint", fingerprint)});
  print_start_summary(std::cout, fingerprint, *credentials);

  crypto::LockoutRegistry lockout = crypto::load_lockout_registry(config.data_dir);
  AgentState agent{std::move(config), std::move(*identity), std::move(*credentials), std::move(lockout)};
  const ConnectLoopSeams seams = agent_connect_seams();
  co_await run_connect_loop(agent, seams);
  co_return Status{};
}

int start_runtime(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(workers));
  auto keep_running = asio::make_work_guard(io);
  std::vector<std::jthread> pool;
  try {
    for (unsigned i = 0; i < workers; ++i) pool.emplace_back([&io] { io.run(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    io.stop();
    return 1;
  }

  std::promise<Status> finished;
  asio::co_spawn(io, run_agent(std::move(args)), [&finished](std::exception_ptr error, Status status) {
    finished.set_value(error ? fail(exception_text(error)) : std::move(status));
  });
  const Status result = finished.get_future().get();
  keep_running.reset();
  io.stop();
  pool.clear();

  if (!result) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}

}  // namespace quelto::agent
