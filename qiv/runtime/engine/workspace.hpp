// Where a project's actions work, and how produced content is classified.
//
// project_workspace: the folder recorded for the project (or, for a child
// project without one, for the nearest of up to eight ancestors that has
// one), else the folder named by the project's id (or that ancestor's id)
// inside "workspaces" under the store root. A recorded folder that a child
// project uses (its own or an ancestor's) must exist ("<folder> is not
// there"); any other is created. An id
// that would name the folder must be one plain path component: not empty,
// not "." or "..", no "/", "\" or NUL, at most 128 bytes.
//
//   auto folder = QIV_TRY(project_workspace(*store, project_id));
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime {

// True for a text that names exactly one folder below another.
bool is_plain_path_component(std::string_view name);

// The project's working folder, which exists when this returns. Store
// failures come back as Store, folder failures as Io.
[[nodiscard]] std::expected<std::filesystem::path, RuntimeError> project_workspace(store::Store& store,
                                                                     std::string_view project_id);

// The kind of content whose producer did not say: empty is blob, bytes that
// are not UTF-8 are binary, text starting (after white space) with "{" or
// "[" that parses as JSON is json, any other text is text.
ArtifactKind artifact_kind_guess(std::string_view content);

}  // namespace qiv::runtime
