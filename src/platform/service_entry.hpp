#pragma once
// The process's entry under the Windows service manager.
//
// A process that the service manager starts must connect to it at once and register a
// control handler; one that does not is reported as failing to start and is ended. The
// Windows implementation of this seam connects (StartServiceCtrlDispatcherW), registers a
// handler that reports the service running and, on a stop or shutdown request, reports
// it stopping and ends the process (the agent keeps nothing that needs an orderly stop),
// and runs `body` on the service's thread as the service. A process started from a
// console cannot connect (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) and runs `body`
// directly, as a console run.
//
// This machine has no service manager: `body` always runs directly, as a console run,
// unless a build made for tests is told to play the service (QUELTO_PRUEBAS_SERVICIO,
// platform/test_knobs.hpp).

#include <cstdint>
#include <functional>
#include <string_view>

namespace quelto::platform {

// How the process was started: the service runs as SYSTEM on whatever its command line
// names, so it trusts less of what it finds than a run from a user's console.
enum class ProcessRole : std::uint8_t { console, service };

// The process's exit code: `body`'s, when it returns.
int run_under_service_manager(std::string_view service_name, const std::function<int(ProcessRole)>& body);

}  // namespace quelto::platform
