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

Status copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error::from_error_code(ec));
  return {};
}

}  // namespace quelto::platform
