#pragma once
// Installation of the agent as a system service: what a run with no arguments, or with
// "--instalar" anywhere on its command line, does instead of everything else.

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace quelto::agent {

boost::asio::awaitable<Status> install_agent();

}  // namespace quelto::agent
