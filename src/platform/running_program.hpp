#pragma once
// The running program's own file, held from early in the installation until its copy into
// the program folder. The installer copies itself after the administrator approved it;
// copying by path would take whatever has that name at the time of the copy, and a
// running executable cannot be written but can be renamed, so whoever can write its
// folder (a user's Downloads folder) could put another file there, which would then run
// as the service. The file held here is the image that runs, and it is what is copied.
//
// On Windows: the file named by GetModuleFileNameW is opened with FILE_SHARE_READ alone
// (neither FILE_SHARE_WRITE nor FILE_SHARE_DELETE), so while the handle is held nobody can
// write, rename or delete it; a read-only view of it is then compared with the image of
// the running module (NtAreMappedFilesTheSame), which fails when the name led to another
// file; the copy reads from the handle. This machine's stand-in opens /proc/self/exe,
// which is the image the process was started from whatever has its name now, and copies
// from that open file.

#include <filesystem>
#include <memory>

#include "common/error.hpp"

namespace quelto::platform {

class RunningProgram {
 public:
  virtual ~RunningProgram() = default;
  // Where the system says the running program is, for telling whether it already runs
  // from the installed path.
  virtual const std::filesystem::path& path() const = 0;
  // Copies the held file over `to`, replacing an older file. The error is the system's.
  virtual Status copy_to(const std::filesystem::path& to) = 0;
};

// The error is the system's, without context.
Result<std::unique_ptr<RunningProgram>> hold_running_program();

}  // namespace quelto::platform
