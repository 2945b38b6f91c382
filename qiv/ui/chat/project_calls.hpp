// The workspace's lists of projects and conversations: `projects` and
// `sessions`. Both only read; neither waits for a running turn.
#pragma once

#include <stop_token>

#include "qiv/core/json.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/interact/interaction/project_folder.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

// `projects`: the top-level projects, newest first, as ProjectSummary rows;
// `current` marks the current chat's project ("no project" without one).
[[nodiscard]] CallResult host_projects(const CallContext& call, const Json& params, std::stop_token stop);

// `sessions` {general, project, all}: SessionSummary rows, newest
// `updated_at` first, `working`: true on those with a running turn.
//   general true: the plain conversations of every top-level project;
//   project:      the conversations of the project with that id;
//   neither:      those of the current chat's project, or of all with `all`.
[[nodiscard]] CallResult host_sessions(const CallContext& call, const Json& params, std::stop_token stop);

}  // namespace qiv::ui

namespace qiv::ui {

// The calls that move the window's current chat to another session or
// project. Each opens (or takes up the kept chat of) the session it goes to
// and makes it current; a turn running in the chat left keeps running in the
// background. Each answers the new current chat's summary and publishes it
// with the working list; a failure changes nothing and publishes nothing.
//   open_session {id}:      the one stored session whose id begins with `id`
//   new_session {project}:  a new session of the project with that id, else
//                           of the current project
//   open_project {id}:      the top-level project with that id
//   switch_project {name}:  the project of that name or id beginning, made
//                           when there is none
//   add_project {name, path}: the project of the folder, made (with a name
//                           unique among top-level projects) when none has it
// Going to a project takes up its most recently written session, or starts
// one when it has none; going to the current project keeps the session.
[[nodiscard]] CallResult host_open_session(Host& host, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult host_new_session(Host& host, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult host_open_project(Host& host, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult host_switch_project(Host& host, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult host_add_project(Host& host, const Json& params, std::stop_token stop);
// The open_project and switch_project rows: the person is shown the chat
// gone to (even the one shown already), so its finished and failed work
// counts as seen and every page reads its waiting list again. Opening a
// held chat goes to its project through host_open_project alone: the held
// chat is what is shown then.
[[nodiscard]] CallResult open_project_row(Host& host, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult switch_project_row(Host& host, const Json& params, std::stop_token stop);

// The projects without a parent, newest first.
[[nodiscard]] std::expected<std::vector<Project>, UiError> top_level_projects(store::Store& store);

// The project folder setter the chat's /folder uses too.
using interact::set_project_workspace;

// The top-level project with exactly that id: "no project with id `<id>`".
[[nodiscard]] std::expected<Project, UiError> project_by_id(store::Store& store, std::string_view id);

}  // namespace qiv::ui
