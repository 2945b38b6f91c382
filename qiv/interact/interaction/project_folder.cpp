/*
 * Stores an existing folder as a project's workspace and returns the changed project; a bad path,
 * a store error or an unknown project ends it before anything is written.
 */
#include "qiv/interact/interaction/project_folder.hpp"

#include <filesystem>

#include "qiv/store/projects.hpp"

namespace qiv::interact {

std::expected<Project, std::string> set_project_workspace(store::Store& store, std::string_view id,
                                                          const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::unexpected(path + " is not a folder");
  auto found = store::store_project_get(store, id);
  if (!found) return std::unexpected("store: " + found.error().message);
  // Two layers: the outer result is the store's own failure, the inner one is empty when no
  // project has this id.
  if (!*found) return std::unexpected("project not found: " + std::string(id));
  // Links and relative parts are resolved now, so the stored path does not depend on the working
  // directory later.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(path + ": " + ec.message());
  Project project = std::move(**found);
  project.workspace = canonical.string();
  if (auto put = store::store_project_put(store, project); !put)
    return std::unexpected("store: " + put.error().message);
  return project;
}

}  // namespace qiv::interact
