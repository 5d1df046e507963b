#pragma once
// Shared pieces of the credential tests: file helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quelto::crypto::testing {

using quelto::testing::TempDir;

using quelto::testing::read_text;

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(platform::write_file_atomic(path, text));
}

inline unsigned permissions_of(const std::filesystem::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace quelto::crypto::testing
