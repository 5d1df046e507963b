#include "platform/elevation.hpp"

namespace quelto::platform {

namespace {

class NoElevation final : public Elevation {
 public:
  bool is_elevated() override { return false; }
  bool request_elevated_start(const std::filesystem::path&, std::string_view) override { return false; }
};

}  // namespace

Elevation& system_elevation() {
  static NoElevation elevation;
  return elevation;
}

}  // namespace quelto::platform
