#pragma once
// The process's entry under the Windows service manager.
//
// A process that the service manager starts must connect to it at once and register a
// control handler; one that does not is reported as failing to start and is ended. The
// Windows implementation of this seam connects (StartServiceCtrlDispatcherW), registers a
// handler that reports the service running and, on a stop or shutdown request, reports
// it stopping and ends the process (the agent keeps nothing that needs an orderly stop),
// and runs `body` on the service's thread. A process started from a console cannot
// connect and runs `body` directly.
//
// This machine has no service manager: `body` always runs directly.

#include <functional>
#include <string_view>

namespace quelto::platform {

// The process's exit code: `body`'s, when it returns.
int run_under_service_manager(std::string_view service_name, const std::function<int()>& body);

}  // namespace quelto::platform
