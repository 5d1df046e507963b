#pragma once
// A fresh, empty folder of the test's own under the system's temporary folder, removed
// with everything in it when the object goes.

#include <filesystem>
#include <string_view>

namespace quelto::testing {

class TempDir {
 public:
  // The folder's name starts with `prefix` and ends in a unique suffix.
  explicit TempDir(std::string_view prefix = "quelto-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quelto::testing
