// The workspace's lists of projects and conversations: `projects` and
// `sessions`. Both only read; neither waits for a running turn.
#pragma once

#include <stop_token>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

// `projects`: the top-level projects, newest first, as ProjectSummary rows;
// `current` marks the current chat's project ("no project" without one).
CallResult host_projects(Host& host, const Json& params, std::stop_token stop);

// `sessions` {general, project, all}: SessionSummary rows, newest
// `updated_at` first, `working`: true on those with a running turn.
//   general true: the plain conversations of every top-level project;
//   project:      the conversations of the project with that id;
//   neither:      those of the current chat's project, or of all with `all`.
CallResult host_sessions(Host& host, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
