// The folder a project's tools work in, as the person records it: the one
// setter the chat's /folder and the host's project calls share.
//
//   Project p = QIV_TRY(set_project_workspace(store, project.id, "/home/me/src"));
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/core/records/project.hpp"
#include "qiv/store/store.hpp"

namespace qiv::interact {

// Makes an existing folder the project's own, as its canonical path, and
// answers the stored project: "io: <path> is not a folder", "project not
// found: <id>", "store: ..." or "io: ..." otherwise.
[[nodiscard]] std::expected<Project, std::string> set_project_workspace(store::Store& store, std::string_view id,
                                                                        const std::string& path);

}  // namespace qiv::interact
