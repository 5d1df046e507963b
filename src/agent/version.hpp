#pragma once

#include <string_view>

namespace quelto::agent {

inline constexpr std::string_view kVersion = QUELTO_VERSION;

}  // namespace quelto::agent
