#pragma once
// The agent's capabilities, in the order it announces them at registration and offers
// them to a viewer.

#include <string>
#include <vector>

namespace quelto::agent {

inline std::vector<std::string> supported_capabilities() {
  return {"core.v1",  "term.v1",  "clip.v1",  "file.v1",     "filepull.v1",
          "tunnel.v1", "annot.v1", "stats.v1", "multimon.v1", "novideo.v1"};
}

}  // namespace quelto::agent
