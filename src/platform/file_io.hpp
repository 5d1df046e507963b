#pragma once
// Open files for the transfer services: handles that refuse what is not a regular file,
// exclusive creation, positional reads, renames that never replace, and folder listings.
// Errors carry the system's text without context; callers add theirs.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace quelto::platform {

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
  // Opens for appending, creating the file when missing, for its owner alone (0600).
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
  explicit File(int fd) : fd_(fd) {}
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
