#include "platform/protected_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace quelto::platform {

namespace {

NodeKind kind_from_mode(mode_t mode) {
  if (S_ISLNK(mode)) return NodeKind::reparse_point;
  if (S_ISDIR(mode)) return NodeKind::folder;
  return NodeKind::file;
}

class StandInProtectedFolders final : public ProtectedFolders {
 public:
  Result<NodeKind> kind_of(const std::filesystem::path& path) override {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return kind_from_mode(st.st_mode);
    if (errno == ENOENT) return NodeKind::missing;
    return fail(Error::from_errno(errno));
  }

  Result<Creation> create(const std::filesystem::path& folder) override {
    // mkdir never follows a link in the last component: a dangling one is a taken name.
    if (::mkdir(folder.c_str(), 0700) == 0) return Creation::created;
    if (errno == EEXIST) return Creation::name_taken;
    return fail(Error::from_errno(errno));
  }

  Result<bool> move_if_free(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    return fail(Error::from_errno(errno));
  }

  Result<std::vector<NamedNode>> entries_of(const std::filesystem::path& folder) override {
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return fail(Error::from_errno(errno));
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd), ::closedir);
    if (!dir) {
      const int err = errno;
      ::close(dir_fd);
      return fail(Error::from_errno(err));
    }
    std::vector<NamedNode> entries;
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0) return fail(Error::from_errno(errno));
        return entries;
      }
      const std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::from_errno(errno));
      entries.push_back({name, kind_from_mode(st.st_mode), owner_of_account(st.st_uid), st.st_nlink});
    }
  }
};

}  // namespace

ProtectedFolders& system_protected_folders() {
  static StandInProtectedFolders folders;
  return folders;
}

}  // namespace quelto::platform
