// Project Terminals: `project_terminal_open` opens a Terminal for a
// stored project with a folder, here (through the executor's terminal_open,
// under a route made first) or on a place (the project copied there, its
// copy named by the place, the Terminal opened there and its route kept
// here once the place's answer checks out).
//
//   params: {project, place?, here?, cols?, rows?, big?, _client_owner?}
//   answer: the Terminal opening's answer with `place` and `project` {id, name}
//
// Each call makes a new route id (32 hex digits). A route made here leaves
// the table again when the opening fails, or when the caller stopped before
// a Terminal was bound to it.
#pragma once

#include <memory>
#include <stop_token>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/host/places.hpp"

namespace qiv::ui {

struct CallContext;  // qiv/ui/host/call_context.hpp

// The workspace method `project_terminal_open`.
[[nodiscard]] CallResult project_terminal_open(const CallContext& call, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
