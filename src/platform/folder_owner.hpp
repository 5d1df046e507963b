#pragma once
// Who owns a folder or file, as far as the installer needs to know: the administrators or
// SYSTEM, who alone can have made the service's data folder and what the service keeps in
// it, or another account, which may have made them beforehand to read or plant what the
// service keeps there.
//
// On Windows the owner comes from GetSecurityInfo (SE_FILE_OBJECT,
// OWNER_SECURITY_INFORMATION) on a handle opened with READ_CONTROL and
// FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, so that a link swapped in for
// the folder answers with its own owner, never its target's; it is compared with
// IsWellKnownSid against WinBuiltinAdministratorsSid and WinLocalSystemSid. This machine's stand-in takes the
// folder's owning user: root stands for the administrators, anyone else is another account.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "common/error.hpp"

namespace quelto::platform {

enum class FolderOwner : std::uint8_t { administrators, system, other };

class FolderOwners {
 public:
  virtual ~FolderOwners() = default;
  // The owner of the existing folder itself (a link is not followed). The error is the
  // system's, without context.
  virtual Result<FolderOwner> owner_of(const std::filesystem::path& folder) = 0;
};

FolderOwners& system_folder_owners();

// How this machine's stand-ins read the account that owns a file system entry (its user
// ID): root stands for the administrators, anyone else is another account.
FolderOwner owner_of_account(uid_t account);

}  // namespace quelto::platform
