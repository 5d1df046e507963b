#include "platform/library_search.hpp"

namespace quelto::platform {

void limit_library_search_to_system_folder() {}

}  // namespace quelto::platform
