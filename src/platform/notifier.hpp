#pragma once
// Desktop notifications (toasts). On Windows they go to the toast facility under the
// application name; this machine has none, so the stand-in writes a log line instead.
// The agent never waits for a toast nor reacts to clicks on it.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quelto::platform {

struct DesktopNotification {
  std::string app_name;
  std::string title;
  std::string body;
};

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Hands the notification over and returns at once; an error when the facility refuses
  // it (no desktop, a service session, ...).
  virtual Status show(const DesktopNotification& notification) = 0;
};

// The process's notifier: here, an INFO line "notificación de escritorio" with the title
// and body.
DesktopNotifier& system_notifier();

}  // namespace quelto::platform
