#pragma once
// Open files for the transfer services and the service's own files: handles that refuse
// what is not a regular file, exclusive creation, positional reads, renames that never
// replace, and folder listings. Errors carry the system's text without context; callers
// add theirs.
//
// A file the service writes in its data folder (a log it appends to, a lock file, a
// received file) is opened by its name alone, never through a link: the folder outlives
// a reinstall, and a link planted at a file's name beforehand would otherwise have the
// service, running as SYSTEM, write to or create whatever the link names. The name is
// refused when it is a link, when the file has another name as well (a hard link shares
// its content with a file elsewhere) or when it is not a regular file, before a byte is
// written.
//
// On Windows: CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT (OPEN_ALWAYS, or CREATE_NEW
// for a new file; FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), so a reparse
// point at the name (symbolic link, junction, mount point), dangling or not, is opened as
// itself; then GetFileInformationByHandle, refused when dwFileAttributes holds
// FILE_ATTRIBUTE_REPARSE_POINT or FILE_ATTRIBUTE_DIRECTORY or when nNumberOfLinks is
// above 1, and GetFileType other than FILE_TYPE_DISK (a pipe, a device) refused as well.
// This machine's stand-in: open with O_NOFOLLOW (a symbolic link stands for every
// reparse point) and O_NONBLOCK (a pipe cannot hold the open up), then fstat: a regular
// file with st_nlink 1.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/unique_fd.hpp"

namespace quelto::platform {

// What a file of the service's own is opened for.
enum class OwnFileUse : std::uint8_t {
  append,      // written at its end; created for its owner alone (0600) when missing
  lock,        // held for its lock, never written; created for its owner alone when missing
  create_new,  // created for writing (0644 less the umask); fails when anything has the name
};

// Opens a file of the service's own by its name alone, as told above. The error is the
// system's, or says that the name is a link, that the file has another name or that it is
// not a regular file, and that nothing was written; without context.
Result<UniqueFd> open_own_file(const std::filesystem::path& path, OwnFileUse use);

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens an existing regular file for reading. Devices, pipes, sockets and folders are
  // refused before anything is read from them (opening a pipe never waits for a writer).
  static Result<File> open_regular_for_reading(const std::filesystem::path& path);
  // Creates a new file for writing; fails when anything, a link included, has that name.
  static Result<File> create_new(const std::filesystem::path& path);
  // Opens for appending, creating the file when missing, for its owner alone (0600);
  // never through a link (open_own_file).
  static Result<File> open_for_append(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  void close();

  // Writes every byte at the current position; on failure some bytes may have been written.
  Status write_all(std::span<const std::uint8_t> bytes);
  // One read at the current position; 0 at the end of the file.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // One read at `offset`, leaving the position alone; short only at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out);
  Result<std::uint64_t> size() const;
  Status rewind();
  // The file's own path with every link resolved, as the system names the open file.
  Result<std::filesystem::path> resolved_path() const;

 private:
  explicit File(UniqueFd fd) : fd_(fd.release()) {}
  // The file of what an open gave, or its error.
  static Result<File> adopt(Result<UniqueFd> opened);
  int fd_ = -1;
};

// Renames `from` to `to` only when nothing exists under `to`; fails otherwise.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// One entry of a folder as the listing reports it. Links are not followed: a link to a
// folder is not a folder.
struct FolderEntry {
  std::string name;  // the entry's own name as the system gives it (not always UTF-8)
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // last write, Unix milliseconds; 0 before 1970
};

// The entries of a folder, "." and ".." left out. A folder that cannot be opened gives
// none; an error part-way gives those read before it.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);

// The roots of the machine's file systems that answer a metadata query (the drive
// letters on Windows; "/" here).
std::vector<std::string> file_system_roots();

}  // namespace quelto::platform
