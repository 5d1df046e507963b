#pragma once
// The top of the program: the runtime, the logging set-up and the choice between
// installation, a one-shot action, help or version, and the long-running agent.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "common/error.hpp"

namespace quelto::agent {

// The process's main: runs `run_agent` on a pool of one worker thread per logical
// processor while the calling thread waits; an error is written to standard error and
// gives exit code 1.
int start_runtime(int argc, char** argv);

// Whether the arguments (after the program name) ask for the installation: none at all,
// or "--instalar" anywhere, whatever else is there.
bool is_installation_run(const std::vector<std::string>& args);

// The arguments after the program name. In agent mode it never returns.
boost::asio::awaitable<Status> run_agent(std::vector<std::string> args);

}  // namespace quelto::agent
