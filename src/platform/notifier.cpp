#include "platform/notifier.hpp"

#include "common/log.hpp"

namespace quelto::platform {

namespace {

class LogNotifier final : public DesktopNotifier {
 public:
  Status show(const DesktopNotification& notification) override {
    log::info("quelto_agent::platform::notifier", "notificación de escritorio",
              {log::field("titulo", notification.title), log::field("texto", notification.body)});
    return {};
  }
};

}  // namespace

DesktopNotifier& system_notifier() {
  static LogNotifier notifier;
  return notifier;
}

}  // namespace quelto::platform
