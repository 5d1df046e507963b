#pragma once
// The two actions that change the credentials and end the run: enabling unattended
// access (`--set-unattended`) and issuing a one-time access code (`--codigo-unico`).

#include <iosfwd>
#include <string_view>

#include "common/error.hpp"
#include "crypto/credentials.hpp"

namespace quelto::agent {

// Enables unattended access with the password and prints the confirmation; the error is
// the credential store's, unchanged.
Status enable_unattended_action(crypto::Credentials& credentials, std::string_view password, std::ostream& out);

// Issues a one-time code (control allowed unless `view_only`) and prints it with the
// minutes it has left and its permissions.
Status one_time_code_action(crypto::Credentials& credentials, bool view_only, std::ostream& out);

}  // namespace quelto::agent
