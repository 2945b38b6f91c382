// Host calls that change what the window's current chat works on without
// moving it: its session's title and its model. They run on the idle
// current chat, then store its view, publish {"kind": "summary", ...} and
// answer the current chat's summary.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

// Titles the one stored conversation whose id begins with `prefix` (tidied
// as every title); false when none or several match. A blank title writes
// nothing.
[[nodiscard]] std::expected<bool, UiError> rename_stored_session(store::Store& store, std::string_view prefix,
                                                                 std::string_view title);

// `rename_session` {id, title}: the current session, or the stored one whose
// id begins with `id` when `id` does not begin the current session's id.
[[nodiscard]] CallResult host_rename_session(Host& host, const Json& params, std::stop_token stop);

// `model` {spec}: the current chat's model. When the chosen model is
// Ollama's and the server lists no such tag, the summary answered also
// carries "notice", the sentence that says so (the choice stands).
[[nodiscard]] CallResult host_change_model(Host& host, const Json& params, std::stop_token stop);

// `rename_project` {id, name}: a top-level project's name, unique among the
// top-level projects.
[[nodiscard]] CallResult host_rename_project(Host& host, const Json& params, std::stop_token stop);

// `project_folder` {id, path}: a top-level project's own folder.
[[nodiscard]] CallResult host_project_folder(Host& host, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
