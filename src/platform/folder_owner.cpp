#include "platform/folder_owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace quelto::platform {

namespace {

constexpr mode_t kAllRights = 07;

AccessEntry entry_for(FolderOwner account, mode_t rights) {
  return AccessEntry{.account = account, .allows = true, .full_control = rights == kAllRights, .for_contents = true};
}

class StandInFolderAccess final : public FolderAccessReader {
 public:
  Result<FolderAccess> access_of(const std::filesystem::path& folder) override {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail(Error::from_errno(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
    FolderAccess access{.owner = owner_of_account(st.st_uid), .protected_from_inheritance = true, .entries = {}};
    if (const mode_t rights = (st.st_mode >> 6) & kAllRights; rights != 0) {
      if (access.owner == FolderOwner::other) {
        access.entries.push_back(entry_for(FolderOwner::other, rights));
      } else {
        access.entries.push_back(entry_for(FolderOwner::system, rights));
        access.entries.push_back(entry_for(FolderOwner::administrators, rights));
      }
    }
    for (const int shift : {3, 0}) {
      if (const mode_t rights = (st.st_mode >> shift) & kAllRights; rights != 0) {
        access.entries.push_back(entry_for(FolderOwner::other, rights));
      }
    }
    if (::fgetxattr(fd.get(), "system.posix_acl_default", nullptr, 0) > 0) {
      access.entries.push_back(AccessEntry{.account = FolderOwner::other, .for_contents = true});
    }
    return access;
  }
};

}  // namespace

FolderOwner owner_of_account(uid_t account) {
  return account == 0 ? FolderOwner::administrators : FolderOwner::other;
}

FolderAccessReader& system_folder_access() {
  static StandInFolderAccess reader;
  return reader;
}

}  // namespace quelto::platform
