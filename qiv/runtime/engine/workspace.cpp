/*
 * Picks the folder a project works in and makes sure it exists, and sorts content into kinds by
 * looking at its bytes. The search for a folder climbs from the project towards its ancestors.
 * `current` and `record` move together, so the project where the climb stops supplies either the
 * recorded folder or the id for the default one.
 */
#include "qiv/runtime/engine/workspace.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "qiv/core/json.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::runtime {

bool is_plain_path_component(std::string_view name) {
  if (name.empty() || name.size() > kMaxFolderNameBytes) return false;
  if (name == "." || name == "..") return false;
  // The length 3 keeps the NUL in the set; without it the view would end just before the NUL.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<std::filesystem::path, RuntimeError> project_workspace(store::Store& store,
                                                                     std::string_view project_id) {
  auto read = [&](std::string_view id) -> std::expected<std::optional<Project>, RuntimeError> {
    auto project = store::store_project_get(store, id);
    if (!project) return std::unexpected(RuntimeError::from_store(project.error()));
    return std::move(*project);
  };

  std::string current(project_id);
  std::optional<Project> record = QIV_TRY(read(current));
  bool inherited = false;
  for (int i = 0; i < kMaxParentReads; ++i) {
    // A parent id without a record ends the climb with that id in `current`, so the folder takes
    // the missing parent's name.
    if (!record || record->workspace || !record->parent) break;
    current = *record->parent;
    record = QIV_TRY(read(current));
    inherited = true;
  }

  std::filesystem::path folder;
  if (record && record->workspace) {
    folder = *record->workspace;
    // A folder a child project borrows must already be there: the child
    // never creates its parent's folder.
    if (inherited || record->parent) {
      // With `ec`, a failed lookup counts as not there instead of throwing.
      std::error_code ec;
      if (!std::filesystem::is_directory(folder, ec)) {
        return std::unexpected(RuntimeError::io(folder.string() + " is not there"));
      }
    }
  } else {
    if (!is_plain_path_component(current)) {
      std::string shown;
      append_json_string(shown, utf8::decode_lossy(current));
      return std::unexpected(RuntimeError::io("a project id cannot name a workspace folder: " + shown));
    }
    folder = store.root() / "workspaces" / current;
  }

  // A project's files are the person's own: a folder made here is 0700.
  if (auto made = make_private_folder(folder); !made) return std::unexpected(RuntimeError::io(made.error().message));
  return folder;
}

ArtifactKind artifact_kind_guess(std::string_view content) {
  if (content.empty()) return artifact_kind::Blob{};
  if (!utf8::is_valid(content)) return artifact_kind::Binary{};
  const auto start = content.find_first_not_of(" \t\r\n\f\v");
  // Only objects and arrays count as JSON: 123 would parse but is text.
  if (start != std::string_view::npos && (content[start] == '{' || content[start] == '[') &&
      parse_json(content).has_value()) {
    return artifact_kind::Json{};
  }
  return artifact_kind::Text{};
}

}  // namespace qiv::runtime
