#include "platform/folder_owner.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace quelto::platform {

namespace {

class StandInFolderOwners final : public FolderOwners {
 public:
  Result<FolderOwner> owner_of(const std::filesystem::path& folder) override {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return fail(Error::from_errno(errno));
    return owner_of_account(st.st_uid);
  }
};

}  // namespace

FolderOwner owner_of_account(uid_t account) {
  return account == 0 ? FolderOwner::administrators : FolderOwner::other;
}

FolderOwners& system_folder_owners() {
  static StandInFolderOwners owners;
  return owners;
}

}  // namespace quelto::platform
