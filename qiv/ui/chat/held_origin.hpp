// Which local project holds what another runtime places here from one of
// its projects (a chat, a project route, a copied project): made the first
// time, the same project afterwards while it exists. The mapping is a store
// record of kind `held_origin`, id "<origin>:<origin_project>", scope the
// origin, JSON {project, origin, origin_project}.
//
//   auto project = held_origin_project(store, "runtime-b", "p-7", "Notes");
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

inline constexpr std::string_view kHeldOriginKind = "held_origin";

// The local project for that origin project. Refuses an empty `origin` or
// `origin_project` ("a chat placed here names where it comes from") and an
// origin holding ":", which would let one origin's key name another's
// project. A project made here takes `name`, trimmed, within the bounds of
// a project's name (orchestrate::project_name_problem, refused in its
// words); a blank one is "project". Store errors pass through with their
// text.
[[nodiscard]] std::expected<Project, UiError> held_origin_project(store::Store& store, std::string_view origin,
                                                                  std::string_view origin_project,
                                                                  std::string_view name);

// Whether `project` is one held_origin_project made: what another runtime
// placed here lives in it. Store errors pass through with their text.
[[nodiscard]] std::expected<bool, UiError> held_origin_placed(store::Store& store, std::string_view project);

// Whether the carrier stamped the calling runtime (`_origin`) and the call
// claims another, non-empty `origin`: work is never placed here in another
// runtime's name.
bool claims_another_origin(const Json& params, std::string_view origin);

// `name` when no top-level project has it (byte for byte), else the first
// free of "<name> 2", "<name> 3", ..., the name cut short (between
// characters) where the number would carry it past kProjectNameChars.
std::string unique_project_name(std::string_view name, const std::vector<Project>& projects);

// Stores a new top-level project (no workspace) and answers it.
[[nodiscard]] std::expected<Project, UiError> create_project(store::Store& store, std::string name,
                                                             std::string target);

}  // namespace qiv::ui
