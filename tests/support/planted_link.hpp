#pragma once
// Links planted at the name of a file the service writes in its data folder (before a
// reinstall, say): a symbolic link to a file elsewhere, or a second name of that file.
// Whatever the service does, the file elsewhere must get nothing and the link must stay.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/file_text.hpp"

namespace quelto::testing {

inline constexpr std::string_view kLinkRefused = "es un enlace: no se escribió nada a través de él";
inline constexpr std::string_view kOtherNameRefused = "el archivo tiene también otro nombre: no se escribió nada en él";

struct PlantedLink {
  const char* what;
  bool symbolic;  // else a second name of the file elsewhere
  std::string_view refused;  // the cause of the refused open
};

inline constexpr PlantedLink kPlantedLinks[] = {
    {"a symbolic link", true, kLinkRefused},
    {"a second name", false, kOtherNameRefused},
};

// Makes `elsewhere` an empty file and plants the link to it at `name`.
inline void plant(const PlantedLink& link, const std::filesystem::path& elsewhere, const std::filesystem::path& name) {
  std::filesystem::create_directories(name.parent_path());
  std::ofstream{elsewhere};
  if (link.symbolic) {
    std::filesystem::create_symlink(elsewhere, name);
  } else {
    std::filesystem::create_hard_link(elsewhere, name);
  }
}

inline void expect_untouched(const PlantedLink& link, const std::filesystem::path& elsewhere,
                             const std::filesystem::path& name) {
  EXPECT_EQ(read_text(elsewhere), "");
  EXPECT_EQ(std::filesystem::is_symlink(name), link.symbolic);
  EXPECT_EQ(std::filesystem::hard_link_count(elsewhere), link.symbolic ? 1u : 2u);
}

}  // namespace quelto::testing
