#pragma once
// Where Windows looks for the libraries the process loads.
//
// For a library named without a folder, Windows' default search takes, among others, the
// folder the executable was started from and every folder of the PATH. The installer is
// started elevated from the user's Downloads folder, and folders of the machine's PATH are
// often writable by users (a folder made under C:\ inherits modify rights), so a library
// planted under a system library's name would run as administrator, or as SYSTEM in the
// service. Two measures close that:
//   - first thing at start, before anything could load a library late, the process limits
//     every later load to the system folder: on Windows
//     SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
//   - each library the agent loads by name itself is asked for from the system folder
//     alone (LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32), which holds whatever the
//     default search is.
//
// This machine loads no Windows library: the stand-in of the limit does nothing.

#include <cstdint>

namespace quelto::platform {

// LOAD_LIBRARY_SEARCH_SYSTEM32: the system folder and nothing else.
inline constexpr std::uint32_t kLibrarySearchSystemFolder = 0x00000800;

// Limits the search of every later library load to the system folder.
void limit_library_search_to_system_folder();

}  // namespace quelto::platform
