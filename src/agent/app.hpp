#pragma once
// The top of the program: the runtime, the logging set-up and the choice between
// installation, a one-shot action, help or version, and the long-running agent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/library_search.hpp"
#include "platform/service_entry.hpp"

namespace quelto::agent {

// The process's main: drives `run_agent` (see `drive`); an error is written to standard
// error and gives exit code 1.
int start_runtime(int argc, char** argv, platform::ProcessRole role);

// The process's first steps, as seams so that their order can be checked.
struct ProcessEntry {
  void (*limit_library_search)();
  int (*run_under_service_manager)(std::string_view service_name,
                                   const std::function<int(platform::ProcessRole)>& body);
  int (*start_runtime)(int argc, char** argv, platform::ProcessRole role);
};
inline constexpr ProcessEntry kSystemProcessEntry{&platform::limit_library_search_to_system_folder,
                                                  &platform::run_under_service_manager, &start_runtime};

// What `main` does: limits the library search to the system folder before anything could
// load a library, then enters under the service manager and runs `start_runtime` there.
// The process's exit code.
int process_main(int argc, char** argv, const ProcessEntry& entry);

// The threads of the process. The calling thread runs `main` and everything it awaits:
// start-up, the connect loop and the service loop with every handler it awaits, so every
// call of the input injector is made on this one thread (only the thread that blocked local
// input may unblock it). `main` gets the executor of the worker pool: only the tasks it
// spawns there run on the `workers` threads (the signaling connection, the data-channel
// pumps, the video loop, tunnel streams). Returns `main`'s result once it ends; the pool
// is then stopped and joined.
using MainTask = std::function<boost::asio::awaitable<Status>(boost::asio::any_io_executor tasks)>;
Status drive(const MainTask& main, unsigned workers);

// The size of the worker pool: two (see app.cpp for the figures behind it).
unsigned default_worker_count();

// Whether the arguments (after the program name) ask for the installation: none at all,
// or "--instalar" anywhere, whatever else is there.
bool is_installation_run(const std::vector<std::string>& args);

// The arguments after the program name. In agent mode it never returns. Run as the
// installed service, it uses its data folder only when the folder is what an installation
// leaves (agent/data_folder_access.hpp), and otherwise ends with an error before it reads
// or writes anything there.
boost::asio::awaitable<Status> run_agent(std::vector<std::string> args, boost::asio::any_io_executor tasks,
                                         platform::ProcessRole role);

}  // namespace quelto::agent
