#include "agent/data_folder_access.hpp"

#include <system_error>

namespace quelto::agent {

namespace {

// Looks at the name again after each creation that found it taken: what appeared
// meanwhile is judged like anything else, and a name that keeps reappearing is given up.
constexpr int kCreationAttempts = 3;

}  // namespace

std::optional<std::string> unlike_an_installation(const platform::FolderAccess& access) {
  if (access.owner == platform::FolderOwner::other) return "su dueño es otra cuenta";
  if (!access.protected_from_inheritance) return "hereda permisos de la carpeta de arriba";
  bool system = false;
  bool administrators = false;
  for (const platform::AccessEntry& entry : access.entries) {
    if (entry.account == platform::FolderOwner::other) return "da acceso a otra cuenta";
    bool& granted = entry.account == platform::FolderOwner::system ? system : administrators;
    if (granted || !entry.allows || !entry.full_control || !entry.for_contents || entry.inherited) {
      return "tiene permisos que una instalación no da";
    }
    granted = true;
  }
  if (!system || !administrators) return "no da control total a SYSTEM y a los administradores";
  return std::nullopt;
}

std::optional<std::string> refuse_service_data_folder(platform::FolderAccessReader& access,
                                                      platform::ProtectedFolders& folders,
                                                      const std::filesystem::path& data_dir) {
  for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
    auto found = folders.kind_of(data_dir);
    if (!found) return "no se pudo mirar qué hay: " + found.error().to_string();
    switch (*found) {
      case platform::NodeKind::reparse_point:
        return "es un enlace";
      case platform::NodeKind::file:
        return "no es una carpeta";
      case platform::NodeKind::folder: {
        // On a handle of the folder itself: a link swapped in after the look is refused.
        auto read = access.access_of(data_dir);
        if (!read) return "no se pudieron leer sus permisos: " + read.error().to_string();
        return unlike_an_installation(*read);
      }
      case platform::NodeKind::missing:
        break;
    }
    if (const auto parent = data_dir.parent_path(); !parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return "no se pudo crear: " + Error::from_error_code(ec).to_string();
    }
    // Closed from its first instant; whether made here or by someone else meanwhile, it is
    // judged by what stands at the name now.
    if (auto created = folders.create(data_dir); !created) return "no se pudo crear: " + created.error().to_string();
  }
  return "reaparece cada vez que se lo crea";
}

}  // namespace quelto::agent
