#include "agent/data_folder_access.hpp"

#include <system_error>
#include <utility>

namespace quelto::agent {

namespace {

using Step = DataFolderLookFailure::Step;

// Looks at the name again after each creation that found it taken.
constexpr int kCreationAttempts = 3;

std::unexpected<DataFolderLookFailure> failed(Step step, Error error) {
  return std::unexpected(DataFolderLookFailure{step, std::move(error)});
}

// On a handle of the folder itself: a link swapped in after the look is refused.
std::expected<std::optional<std::string>, DataFolderLookFailure> judge(platform::FolderAccessReader& access,
                                                                       const std::filesystem::path& folder) {
  auto read = access.access_of(folder);
  if (!read) return failed(Step::reading_access, std::move(read.error()));
  return unlike_an_installation(*read);
}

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

std::expected<DataFolderAtName, DataFolderLookFailure> look_at_data_folder(
    platform::FolderAccessReader& access, platform::ProtectedFolders& folders, const std::filesystem::path& data_dir,
    const std::function<Result<UnlikeAtName>(const std::string& reason)>& unlike_found) {
  for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
    auto found = folders.kind_of(data_dir);
    if (!found) return failed(Step::looking, std::move(found.error()));
    std::optional<std::string> unlike;
    switch (*found) {
      case platform::NodeKind::reparse_point:
        unlike = "es un enlace";
        break;
      case platform::NodeKind::file:
        unlike = "no es una carpeta";
        break;
      case platform::NodeKind::folder: {
        auto judged = judge(access, data_dir);
        if (!judged) return std::unexpected(std::move(judged.error()));
        if (!*judged) return DataFolderAtName{};
        unlike = std::move(*judged);
        break;
      }
      case platform::NodeKind::missing:
        break;
    }
    if (unlike) {
      auto done = unlike_found(*unlike);
      if (!done) return failed(Step::clearing, std::move(done.error()));
      if (*done == UnlikeAtName::left) return DataFolderAtName{.made = false, .unlike = std::move(unlike)};
    }
    if (const auto parent = data_dir.parent_path(); !parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return failed(Step::creating, Error::from_error_code(ec));
    }
    // Closed from its first instant; a name taken meanwhile, by whatever, is looked at again.
    auto created = folders.create(data_dir);
    if (!created) return failed(Step::creating, std::move(created.error()));
    if (*created == platform::Creation::created) {
      auto judged = judge(access, data_dir);
      if (!judged) return std::unexpected(std::move(judged.error()));
      return DataFolderAtName{.made = true, .unlike = std::move(*judged)};
    }
  }
  return failed(Step::reappearing, Error("reaparece cada vez que se lo crea"));
}

std::optional<std::string> refuse_service_data_folder(platform::FolderAccessReader& access,
                                                      platform::ProtectedFolders& folders,
                                                      const std::filesystem::path& data_dir) {
  auto found = look_at_data_folder(access, folders, data_dir,
                                   [](const std::string&) -> Result<UnlikeAtName> { return UnlikeAtName::left; });
  if (found) return std::move(found->unlike);
  const Error& error = found.error().error;
  switch (found.error().step) {
    case Step::looking:
      return "no se pudo mirar qué hay: " + error.to_string();
    case Step::reading_access:
      return "no se pudieron leer sus permisos: " + error.to_string();
    case Step::creating:
      return "no se pudo crear: " + error.to_string();
    case Step::clearing:  // the service clears nothing
    case Step::reappearing:
      break;
  }
  return error.to_string();
}

}  // namespace quelto::agent
