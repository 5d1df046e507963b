#pragma once
// The folders the agent keeps inside its data directory, named once for those that write
// them and for the installation, which keeps them when it adopts an earlier data folder.

#include <string_view>

namespace quelto::agent {

// The audit files: the sessions' and the terminals' transcripts; never rotated or deleted.
inline constexpr std::string_view kAuditFolderName = "auditoria";
// Received files, when the system reports no Downloads folder.
inline constexpr std::string_view kReceivedFilesFolderName = "descargas";

}  // namespace quelto::agent
