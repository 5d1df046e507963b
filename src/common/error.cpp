#include "common/error.hpp"

#include <cstring>

namespace quelto {

Error Error::from_errno(int err) { return from_error_code(std::error_code(err, std::generic_category())); }

Error Error::from_error_code(const std::error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    text += " (os error " + std::to_string(ec.value()) + ")";
  }
  return Error(std::move(text));
}

std::string Error::to_string() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + outermost();
  if (chain_.size() < 2) return out;
  out += "\n\nCaused by:";
  const bool numbered = chain_.size() > 2;
  std::size_t n = 0;
  for (auto it = chain_.rbegin() + 1; it != chain_.rend(); ++it, ++n) {
    out += "\n    ";
    if (numbered) out += std::to_string(n) + ": ";
    out += *it;
  }
  return out;
}

}  // namespace quelto
