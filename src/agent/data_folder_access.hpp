#pragma once
// The data folder of the installed service, as an installation leaves it: owned by the
// administrators or SYSTEM, nothing inherited from above, and full control for SYSTEM and
// the administrators alone, for the folder and all it holds. Only then can nobody else
// have written in it. The installation adopts an earlier folder by this rule; the service,
// which runs as SYSTEM and takes its credentials and keys from the folder, uses one by the
// same rule: whatever stands at its path may have been put there by anyone who could
// create a folder in the program-data folder (a reinstall that set the old folder aside
// and failed leaves the name free while the old service keeps starting at every boot).

#include <filesystem>
#include <optional>
#include <string>

#include "platform/folder_owner.hpp"
#include "platform/protected_folder.hpp"

namespace quelto::agent {

// Why a folder's descriptor is not what an installation leaves, or nothing when it is.
std::optional<std::string> unlike_an_installation(const platform::FolderAccess& access);

// For the service, before it reads or writes anything in its data folder: why it must not
// use `data_dir`, or nothing when it may. A folder whose descriptor is what an
// installation leaves may be used; a missing one is made with that descriptor from its
// creation (its parent with the usual rights) and read back. A link (any reparse point),
// a file, any other folder, or a descriptor that cannot be read is refused, and nothing in
// it is touched.
std::optional<std::string> refuse_service_data_folder(platform::FolderAccessReader& access,
                                                      platform::ProtectedFolders& folders,
                                                      const std::filesystem::path& data_dir);

}  // namespace quelto::agent
