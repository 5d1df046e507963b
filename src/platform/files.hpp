#pragma once
// Whole-file writes for the data directory. A file is written to a temporary file in the
// same folder, flushed and renamed over the old one, so a crash leaves either the old or
// the new content, never a mixture.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/unique_fd.hpp"

namespace quelto::platform {

enum class FileAccess : std::uint8_t {
  normal,      // the usual permissions (0644 less the umask)
  owner_only,  // secrets: read and write for the owner alone (0600)
};

// Replaces `path` with `bytes`. The temporary file is created where nothing has its name
// and renamed over `path`, so a link at `path` is replaced, never written through, and
// another name of the old file keeps the old content. The error is the system's, without
// context.
// `before_rename` is given the temporary file once it is complete and flushed: what it
// does to the file (hand it to another owner) comes with it, and when it fails the
// temporary file is removed, `path` is left as it was and its error is the write's.
using BeforeRename = std::function<Status(const std::filesystem::path& staged)>;
Status write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         FileAccess access = FileAccess::normal, const BeforeRename& before_rename = {});
Status write_file_atomic(const std::filesystem::path& path, std::string_view text,
                         FileAccess access = FileAccess::normal, const BeforeRename& before_rename = {});

// Creates the folder `dir` for the running account alone (0700), and any missing parent
// with the usual permissions. A folder already there is left as it is. The error is the
// system's, without context.
Status create_private_directories(const std::filesystem::path& dir);

// Creates `folder`, one of the agent's own folders, with any missing folder above it.
// Inside the data directory `data_dir` (which is made as create_private_directories makes
// it) every folder from the data directory down to `folder` is the running account's
// alone: a new one is made 0700 whatever the umask, and one already there that is a real
// folder of the running account's (one an older agent made open to others) loses the
// rights of group and others; a link or another account's folder is left as it is.
// Elsewhere (the user's Downloads) folders are made with the usual permissions. A folder
// already there is no failure. The error is the system's, without context.
Status create_agent_folder(const std::filesystem::path& data_dir, const std::filesystem::path& folder);

// Reads a whole file; the error is the system's, without context.
Result<std::string> read_file(const std::filesystem::path& path);

// An exclusive lock between processes that share a file by reading, changing and
// replacing it: each takes the lock on the same lock file (created owner only, and never
// opened through a link: open_own_file) first. Released when the object goes.
class FileLock {
 public:
  // Waits while another holds the lock. The error is the system's, without context.
  static Result<FileLock> acquire(const std::filesystem::path& lock_path);
  // Never waits: none while another holds the lock.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& lock_path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace quelto::platform
