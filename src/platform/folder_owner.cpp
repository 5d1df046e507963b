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
    return st.st_uid == 0 ? FolderOwner::administrators : FolderOwner::other;
  }
};

}  // namespace

FolderOwners& system_folder_owners() {
  static StandInFolderOwners owners;
  return owners;
}

}  // namespace quelto::platform
