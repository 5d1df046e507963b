#include "platform/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace quelto::platform {

namespace {

Error last_error() { return Error::from_errno(errno); }

constexpr std::string_view kFolder = "es una carpeta, no un archivo";
constexpr std::string_view kNotRegular = "no es un archivo regular";
constexpr std::string_view kLink = "es un enlace: no se escribió nada a través de él";
constexpr std::string_view kOtherName = "el archivo tiene también otro nombre: no se escribió nada en él";

// Why `path` could not be opened; where the system refused for what the checks after an
// open refuse, in their words.
Error open_error(const std::filesystem::path& path, int err, bool by_name_alone) {
  struct stat st {};
  if (by_name_alone && err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error(std::string(kLink));
  }
  // A pipe nobody reads or a socket, opened without waiting.
  if (err == ENXIO) return Error(std::string(kNotRegular));
  if (err == EISDIR) return Error(std::string(kFolder));
  return Error::from_errno(err);
}

// Opens `path` and keeps it only when it is a regular file. The open never waits, so a
// pipe without a reader or writer cannot hold it up before the type check. By its name
// alone: a link at the name, or a file with another name too, is refused.
Result<UniqueFd> open_regular(const std::filesystem::path& path, int flags, mode_t mode, bool by_name_alone) {
  if (by_name_alone) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (fd.get() < 0) return fail(open_error(path, errno, by_name_alone));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode)) return fail(std::string(S_ISDIR(st.st_mode) ? kFolder : kNotRegular));
  if (by_name_alone && st.st_nlink > 1) return fail(std::string(kOtherName));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail(last_error());
  return fd;
}

std::int64_t unix_ms(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

}  // namespace

Result<UniqueFd> open_own_file(const std::filesystem::path& path, OwnFileUse use) {
  switch (use) {
    // The logs appended to (audit lines, terminal transcripts) are the owner's alone.
    case OwnFileUse::append: return open_regular(path, O_WRONLY | O_CREAT | O_APPEND, 0600, true);
    case OwnFileUse::lock: return open_regular(path, O_RDWR | O_CREAT, 0600, true);
    case OwnFileUse::create_new: return open_regular(path, O_WRONLY | O_CREAT | O_EXCL, 0644, true);
  }
  return fail(Error::from_errno(EINVAL));
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<File> File::adopt(Result<UniqueFd> opened) {
  if (!opened) return fail(std::move(opened.error()));
  return File(std::move(*opened));
}

Result<File> File::open_regular_for_reading(const std::filesystem::path& path) {
  // What the viewer asks for may well be reached through a link.
  return adopt(open_regular(path, O_RDONLY, 0, false));
}

Result<File> File::create_new(const std::filesystem::path& path) {
  return adopt(open_own_file(path, OwnFileUse::create_new));
}

Result<File> File::open_for_append(const std::filesystem::path& path) {
  return adopt(open_own_file(path, OwnFileUse::append));
}

Status File::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(Error::from_errno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> File::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_error());
  }
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(last_error());
  return {};
}

Result<std::filesystem::path> File::resolved_path() const {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
  if (ec) return fail(Error::from_error_code(ec));
  return path;
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(last_error());
  // File systems without the flag: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(last_error());
  ::unlink(from.c_str());
  return {};
}

std::vector<FolderEntry> list_folder(const std::filesystem::path& folder) {
  std::vector<FolderEntry> entries;
  const int dir_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return entries;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return entries;
  }
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    struct stat st {};
    if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
      entry.modified_ms = unix_ms(st.st_mtim);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

std::vector<std::string> file_system_roots() {
  struct stat st {};
  if (::stat("/", &st) == 0) return {"/"};
  return {};
}

}  // namespace quelto::platform
