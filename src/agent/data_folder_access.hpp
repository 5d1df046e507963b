#pragma once
// The data folder of the installed service, as an installation leaves it: owned by the
// administrators or SYSTEM, nothing inherited from above, and full control for SYSTEM and
// the administrators alone, for the folder and all it holds. Only then can nobody else
// have written in it. The installation adopts an earlier folder by this rule; the service,
// which runs as SYSTEM and takes its credentials and keys from the folder, uses one by the
// same rule: whatever stands at its path may have been put there by anyone who could
// create a folder in the program-data folder (a reinstall that set the old folder aside
// and failed leaves the name free while the old service keeps starting at every boot).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "platform/folder_owner.hpp"
#include "platform/protected_folder.hpp"

namespace quelto::agent {

// Why a folder's descriptor is not what an installation leaves, or nothing when it is.
std::optional<std::string> unlike_an_installation(const platform::FolderAccess& access);

// What stands at the data folder's name once it has been looked at.
struct DataFolderAtName {
  bool made = false;                  // made by the look, closed from its creation
  std::optional<std::string> unlike;  // why it is not what an installation leaves
};

// The step of the look that failed, with the system's error.
struct DataFolderLookFailure {
  enum class Step : std::uint8_t {
    looking,         // at what stands at the name
    reading_access,  // of a folder there
    creating,        // the folder, or the folders above it
    clearing,        // the caller's, for something unlike an installation
    reappearing,     // the name was taken again after each clearing or look
  };
  Step step;
  Error error;
};

// What the caller has done with something at the name that is unlike an installation:
// left it, to be told what it is, or cleared the name (set it aside) for a new folder.
enum class UnlikeAtName : std::uint8_t { left, cleared };

// Looks at what stands at `data_dir`, the thing itself and never what a link leads to:
// a folder is judged by its descriptor, read on a handle of the folder itself; a link (any
// reparse point) or a file is unlike an installation, and so is a folder whose descriptor
// is not what an installation leaves. `unlike_found` decides what becomes of such a thing.
// A missing folder, or one whose name was cleared, is made with the descriptor an
// installation leaves from its creation (the folders above it with the usual rights) and
// judged. A creation that finds the name taken looks again, so whatever appears meanwhile
// is judged like anything else; a name taken again every time is given up.
std::expected<DataFolderAtName, DataFolderLookFailure> look_at_data_folder(
    platform::FolderAccessReader& access, platform::ProtectedFolders& folders, const std::filesystem::path& data_dir,
    const std::function<Result<UnlikeAtName>(const std::string& reason)>& unlike_found);

// For the service, before it reads or writes anything in its data folder: why it must not
// use `data_dir`, or nothing when it may. A folder whose descriptor is what an
// installation leaves may be used; a missing one is made so and read back. Anything else
// is refused, and nothing in it is touched.
std::optional<std::string> refuse_service_data_folder(platform::FolderAccessReader& access,
                                                      platform::ProtectedFolders& folders,
                                                      const std::filesystem::path& data_dir);

}  // namespace quelto::agent
