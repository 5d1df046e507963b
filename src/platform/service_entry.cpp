#include "platform/service_entry.hpp"

namespace quelto::platform {

int run_under_service_manager(std::string_view, const std::function<int()>& body) { return body(); }

}  // namespace quelto::platform
