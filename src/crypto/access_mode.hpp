#pragma once
// The access mode a viewer's connection request names. The order is protocol: the mode of
// index i is proven with the credential kind of index i.

#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/verifier.hpp"

namespace quelto::crypto {

enum class AccessMode : std::uint8_t {
  attended = 0,    // the session password
  unattended = 1,  // the unattended-access password
  one_time = 2,    // a one-time code
};

// "attended", "unattended" or "one_time", exactly; anything else names no mode.
constexpr std::optional<AccessMode> parse_access_mode(std::string_view text) {
  if (text == "attended") return AccessMode::attended;
  if (text == "unattended") return AccessMode::unattended;
  if (text == "one_time") return AccessMode::one_time;
  return std::nullopt;
}

constexpr std::string_view access_mode_text(AccessMode mode) {
  switch (mode) {
    case AccessMode::attended: return "attended";
    case AccessMode::unattended: return "unattended";
    case AccessMode::one_time: return "one_time";
  }
  return {};
}

// The name under which log lines show the mode.
constexpr std::string_view access_mode_log_name(AccessMode mode) {
  switch (mode) {
    case AccessMode::attended: return "SessionPassword";
    case AccessMode::unattended: return "Unattended";
    case AccessMode::one_time: return "OneTime";
  }
  return {};
}

constexpr CredentialKind credential_kind_for(AccessMode mode) { return static_cast<CredentialKind>(mode); }

}  // namespace quelto::crypto
