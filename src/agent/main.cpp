// quelto-agent: entry point. Everything else lives in the agent library.
#include "agent/app.hpp"
#include "agent/instalar.hpp"
#include "platform/service_entry.hpp"

int main(int argc, char** argv) {
  // Started by the service manager, the process must register with it before anything else.
  return quelto::platform::run_under_service_manager(quelto::agent::kServiceName,
                                                     [&] { return quelto::agent::start_runtime(argc, argv); });
}
