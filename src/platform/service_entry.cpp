#include "platform/service_entry.hpp"

#include "platform/test_knobs.hpp"

namespace quelto::platform {

int run_under_service_manager(std::string_view, const std::function<int(ProcessRole)>& body) {
  return body(test_knobs().as_service ? ProcessRole::service : ProcessRole::console);
}

}  // namespace quelto::platform
