// Creating a task for an agent of the project: the person's, a hand-off's
// or a delegation's.
//
//   auto id = QIV_TRY(create_task_and_dispatch(orch, "writer", std::move(spec)));
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate {

// Creates a task of `agent` from the spec, stores it (claiming the spec's
// work item) and announces it with `work` and `task_created`; answers its
// id. The task is not started. A hand-off (a key and an agent origin) is
// refused with "the sending turn stopped or its contact changed" once the
// sending turn no longer runs or may no longer reach the agent.
[[nodiscard]] std::expected<std::string, OrchError> create_task_for_agent(Orchestrator& orch, std::string_view agent,
                                                                         TaskSpec spec, Origin origin,
                                                                         std::optional<std::string> parent,
                                                                         std::optional<std::string> handoff_key);
// A new task of the agent (no origin, parent or hand-off key), handed to
// the dispatcher; after a dispatch error the task stays.
[[nodiscard]] std::expected<std::string, OrchError> create_task_and_dispatch(Orchestrator& orch,
                                                                            std::string_view agent, TaskSpec spec);
// A child task of `from_task` for `to_agent`, counted on the delegating
// task (OrchTasks::count_delegation, whose refusals it answers), announced
// with `delegated` and handed to the dispatcher.
[[nodiscard]] std::expected<std::string, OrchError> delegate_task(Orchestrator& orch, std::string_view from_agent,
                                                                  std::string_view from_task,
                                                                  std::string_view to_agent, TaskSpec spec);

}  // namespace qiv::orchestrate
