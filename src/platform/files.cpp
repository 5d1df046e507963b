#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/file_io.hpp"

namespace quelto::platform {

namespace {

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Read without changing it: umask() can only be read by setting it, which would race
// with files created meanwhile by other threads.
mode_t process_umask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, FileAccess access,
                         const BeforeRename& before_rename) {
  const std::filesystem::path dir = path.parent_path();
  std::string templ = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::from_errno(errno));
  const std::string tmp(name.data());
  auto cleanup = [&](Error e) {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  const mode_t mode = access == FileAccess::owner_only ? 0600 : static_cast<mode_t>(0644 & ~process_umask());
  if (::fchmod(fd.get(), mode) != 0) return cleanup(Error::from_errno(errno));
  if (auto st = write_all(fd.get(), bytes); !st) return cleanup(st.error());
  if (::fsync(fd.get()) != 0) return cleanup(Error::from_errno(errno));
  if (::close(fd.release()) != 0) return cleanup(Error::from_errno(errno));
  if (before_rename) {
    if (auto done = before_rename(tmp); !done) return cleanup(std::move(done.error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(Error::from_errno(errno));
  sync_directory(dir);
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view text, FileAccess access,
                         const BeforeRename& before_rename) {
  return write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), access,
                           before_rename);
}

Status create_private_directories(const std::filesystem::path& dir) {
  // "data/" names the folder "data".
  const std::filesystem::path folder = dir.has_filename() ? dir : dir.parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  if (const auto parent = folder.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error::from_error_code(ec));
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const int err = errno;
  // Made meanwhile by someone else: as good as made here, if it is a folder.
  if (err == EEXIST && std::filesystem::is_directory(folder, ec)) return {};
  return fail(Error::from_errno(err == EEXIST ? ENOTDIR : err));
}

namespace {

// `folder` as a path below `data_dir`, when it names one by its words alone.
std::optional<std::filesystem::path> below(const std::filesystem::path& data_dir, const std::filesystem::path& folder) {
  const std::filesystem::path inside = folder.lexically_normal().lexically_relative(data_dir.lexically_normal());
  if (inside.empty() || inside.is_absolute()) return std::nullopt;
  for (const auto& part : inside) {
    if (part == "..") return std::nullopt;
  }
  return inside;
}

// One folder of the data directory: made 0700, or, when it is there already, a real folder
// of the running account's, closed to group and others. Opened without following a link,
// so the rights changed are those of the folder that was looked at.
Status make_owner_only_folder(const std::filesystem::path& folder) {
  const bool made = ::mkdir(folder.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return fail(Error::from_errno(errno));
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    // A link to a folder elsewhere is the user's doing: used as it is.
    std::error_code ec;
    if (!made && std::filesystem::is_directory(folder, ec)) return {};
    return fail(Error::from_errno(err == ELOOP ? ENOTDIR : err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (st.st_uid != ::geteuid()) return {};
  const mode_t wanted = made ? 0700 : (st.st_mode & 07777 & ~static_cast<mode_t>(077));
  // Failing to narrow the rights does not make the folder unusable.
  if ((st.st_mode & 07777) != wanted) (void)::fchmod(fd.get(), wanted);
  return {};
}

}  // namespace

Status create_agent_folder(const std::filesystem::path& data_dir, const std::filesystem::path& folder) {
  const auto inside = below(data_dir, folder);
  if (!inside) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error::from_error_code(ec));
    return {};
  }
  if (auto made = create_private_directories(data_dir); !made) return made;
  std::filesystem::path path = data_dir;
  for (const auto& part : *inside) {
    if (part == "." || part.empty()) continue;
    path /= part;
    if (auto made = make_owner_only_folder(path); !made) return made;
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::from_errno(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path) {
  auto fd = open_own_file(lock_path, OwnFileUse::lock);
  if (!fd) return fail(std::move(fd.error()));
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  return FileLock(std::move(*fd));
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& lock_path) {
  auto fd = open_own_file(lock_path, OwnFileUse::lock);
  if (!fd) return fail(std::move(fd.error()));
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  return std::optional<FileLock>(FileLock(std::move(*fd)));
}

}  // namespace quelto::platform
