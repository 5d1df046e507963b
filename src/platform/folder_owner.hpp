#pragma once
// Who owns a folder and who may use it, as far as the installer needs to know. Owning says
// nothing about who wrote what is inside: a folder an administrator made where ordinary
// users may write, then moved into place, still belongs to the administrators. So the
// installer reads the whole descriptor, the owner and every entry of the access list, and
// judges it itself.
//
// On Windows: a handle opened with READ_CONTROL and FILE_FLAG_OPEN_REPARSE_POINT |
// FILE_FLAG_BACKUP_SEMANTICS (a link swapped in for the folder answers for itself, never
// for its target; GetFileInformationByHandle refuses a reparse point or a file), then
// GetSecurityInfo (SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION).
// Accounts are told apart with IsWellKnownSid (WinLocalSystemSid, WinBuiltinAdministratorsSid);
// SE_DACL_PROTECTED from GetSecurityDescriptorControl; each ACE from GetAce:
// ACCESS_ALLOWED_ACE_TYPE allows, any other type does not; FILE_ALL_ACCESS is full control;
// OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE without INHERIT_ONLY_ACE is for the folder and
// all it holds; INHERITED_ACE came from above. A missing (null) access list is one entry
// that allows everyone full control.
// This machine's stand-in: the folder opened with O_NOFOLLOW and fstat; root stands for the
// administrators and for SYSTEM, anyone else is another account; there is no inheritance
// from above. The owner's rights are entries for the owner (both SYSTEM and the
// administrators when root owns it), the group's and everyone's rights entries for another
// account, and a default POSIX ACL, which every new entry takes, one more.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.hpp"

namespace quelto::platform {

// An account, told apart only as far as the installer needs.
enum class FolderOwner : std::uint8_t { administrators, system, other };

// One entry of a folder's access list.
struct AccessEntry {
  FolderOwner account = FolderOwner::other;
  bool allows = true;          // a deny entry, or any other kind, does not
  bool full_control = false;
  bool for_contents = false;   // for the folder and inherited by all it holds: (OI)(CI)
  bool inherited = false;      // came from the folder above
};

struct FolderAccess {
  FolderOwner owner = FolderOwner::other;
  bool protected_from_inheritance = false;
  std::vector<AccessEntry> entries;
};

class FolderAccessReader {
 public:
  virtual ~FolderAccessReader() = default;
  // The descriptor of the existing folder itself; a link or a file in its place is an
  // error. The error is the system's, without context.
  virtual Result<FolderAccess> access_of(const std::filesystem::path& folder) = 0;
};

FolderAccessReader& system_folder_access();

// How this machine's stand-ins read the account that owns a file system entry (its user
// ID): root stands for the administrators, anyone else is another account.
FolderOwner owner_of_account(uid_t account);

}  // namespace quelto::platform
