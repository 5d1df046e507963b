#pragma once
// What the installer asks of the file system about the service's data folder, where the
// standard library's answers are not enough:
//
// - What stands at a name, the thing itself and never what it leads to, with every reparse
//   point reported as such. The standard library on Windows reports a junction as a file
//   type of its own, neither a symbolic link nor a folder, so a check for symbolic links
//   lets it through; a junction must be recognised by its reparse-point attribute.
// - The creation of a folder that has its final security descriptor from the first
//   instant (owner the Administrators group; full control for SYSTEM and the
//   administrators, inherited by all it will hold; nothing inherited from above), and
//   that fails when anything already has the name, so nothing made by someone else is
//   ever taken for the folder made here.
// - A rename that never replaces what has the new name and moves a link itself, not
//   what it leads to.
// - A folder's entries, each with what it is, its owner and its count of names (hard
//   links), links not followed: a store file that another account owns, or that shares
//   its content with a name elsewhere, was not written by the service alone.
// - One entry's access reset, the entry itself and nothing below it: it keeps only what it
//   inherits from a folder closed as an installation closes it, so no other account has
//   any right left on it. A step that reached every depth would also go through the
//   links and junctions inside and change the access of whatever they lead to, as the
//   administrators; the installation walks the folders it keeps itself instead.
//
// On Windows: GetFileAttributesW and FindFirstFileExW (FILE_ATTRIBUTE_REPARSE_POINT, any
// tag: symbolic link, junction, mount point); for an entry's owner and names, a handle
// opened with READ_CONTROL and FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
// GetSecurityInfo (OWNER_SECURITY_INFORMATION, compared as FolderAccessReader does) and
// GetFileInformationByHandle (nNumberOfLinks); CreateDirectoryW with SECURITY_ATTRIBUTES
// from ConvertStringSecurityDescriptorToSecurityDescriptorW of
// "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" (ERROR_ALREADY_EXISTS: the name is taken);
// MoveFileExW without MOVEFILE_REPLACE_EXISTING (ERROR_ALREADY_EXISTS: taken); for a
// reset, a handle opened with READ_CONTROL | WRITE_DAC and the same flags, whose
// attributes (GetFileInformationByHandle) tell a reparse point, which is left as it is,
// then SetKernelObjectSecurity (DACL_SECURITY_INFORMATION |
// UNPROTECTED_DACL_SECURITY_INFORMATION) with "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)"
// for a folder and "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)" for a file, what each inherits from
// the data folder: unlike SetSecurityInfo it propagates nothing to what a folder holds.
// This machine's stand-in: lstat (a symbolic link stands for every reparse point), mkdir
// with mode 0700, renameat2 with RENAME_NOREPLACE, readdir with lstat (owner as
// FolderAccessReader's stand-in reads it); a reset opens the entry with O_PATH |
// O_NOFOLLOW and, through that descriptor, drops its POSIX ACLs and the group's and
// everyone's rights.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/folder_owner.hpp"

namespace quelto::platform {

enum class NodeKind : std::uint8_t {
  missing,
  folder,
  file,           // anything else that is not a reparse point
  reparse_point,  // a symbolic link, a junction, a mount point: never followed
};

struct NamedNode {
  std::string name;
  NodeKind kind = NodeKind::file;
  FolderOwner owner = FolderOwner::other;  // of the entry itself
  std::uint64_t links = 1;                 // names the entry's content has
};

enum class Creation : std::uint8_t { created, name_taken };

// Errors are the system's, without context.
class ProtectedFolders {
 public:
  virtual ~ProtectedFolders() = default;
  virtual Result<NodeKind> kind_of(const std::filesystem::path& path) = 0;
  // The parent must exist. `name_taken` when anything, a link included, has the name.
  virtual Result<Creation> create(const std::filesystem::path& folder) = 0;
  // False, and nothing moved, when something already has the name `to`.
  virtual Result<bool> move_if_free(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // "." and ".." left out.
  virtual Result<std::vector<NamedNode>> entries_of(const std::filesystem::path& folder) = 0;
  // Resets the access of the entry itself and tells what it is afterwards, read on the same
  // handle. A reparse point is neither changed nor followed: it is told as one.
  virtual Result<NamedNode> reset_access(const std::filesystem::path& entry) = 0;
};

ProtectedFolders& system_protected_folders();

}  // namespace quelto::platform
