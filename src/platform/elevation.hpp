#pragma once
// What the installer needs of Windows besides child processes and its own file: whether
// this process runs with administrator rights (its token's elevation), and the request
// that Windows start an elevated copy of a program (the "runas" verb, which shows the
// consent prompt).
//
// This machine has neither token elevation nor a consent prompt: the stand-in never
// reports the process as elevated and every request for an elevated copy is refused, as
// Windows refuses it when the user answers "No". The installation therefore stops at its
// first step here and touches nothing.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace quelto::platform {

class Elevation {
 public:
  virtual ~Elevation() = default;
  virtual bool is_elevated() = 0;
  // Asks the system to start `executable` with `parameters` and administrator rights, and
  // returns at once without waiting for it. False when the system refused.
  virtual bool request_elevated_start(const std::filesystem::path& executable, std::string_view parameters) = 0;
};

Elevation& system_elevation();

}  // namespace quelto::platform
