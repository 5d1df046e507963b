#pragma once
// An environment made of a fixed table, for code that reads environment variables.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.hpp"

namespace quelto::agent::testing {

inline platform::Environment fake_environment(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace quelto::agent::testing
