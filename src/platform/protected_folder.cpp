#include "platform/protected_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/unique_fd.hpp"

namespace quelto::platform {

namespace {

NodeKind kind_from_mode(mode_t mode) {
  if (S_ISLNK(mode)) return NodeKind::reparse_point;
  if (S_ISDIR(mode)) return NodeKind::folder;
  return NodeKind::file;
}

NamedNode node_of(const std::filesystem::path& path, const struct stat& st) {
  return {path.filename().string(), kind_from_mode(st.st_mode), owner_of_account(st.st_uid), st.st_nlink};
}

// The entry an O_PATH descriptor holds, for the calls that take a name: the descriptor's
// own link in /proc leads to that entry whatever has its name by now.
std::string held_entry(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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
      entries.push_back(node_of(name, st));
    }
  }

  Result<NamedNode> reset_access(const std::filesystem::path& entry) override {
    const UniqueFd fd(::open(entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail(Error::from_errno(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
    if (S_ISLNK(st.st_mode)) return node_of(entry, st);
    const std::string held = held_entry(fd.get());
    for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
      if (::removexattr(held.c_str(), acl) != 0 && errno != ENODATA && errno != ENOTSUP) {
        return fail(Error::from_errno(errno));
      }
    }
    if (::chmod(held.c_str(), st.st_mode & S_IRWXU) != 0) return fail(Error::from_errno(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
    return node_of(entry, st);
  }
};

}  // namespace

ProtectedFolders& system_protected_folders() {
  static StandInProtectedFolders folders;
  return folders;
}

}  // namespace quelto::platform
