#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>
#include <vector>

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
                         const std::function<void()>& before_rename) {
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
  if (before_rename) before_rename();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(Error::from_errno(errno));
  sync_directory(dir);
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view text, FileAccess access) {
  return write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), access);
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
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(Error::from_errno(errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  return FileLock(std::move(fd));
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& lock_path) {
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(Error::from_errno(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace quelto::platform
