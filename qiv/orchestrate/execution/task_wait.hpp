// Waiting for tasks to end, and parking a task's run (its capacity given
// back, shown waiting) while it waits.
//
//   auto ended = QIV_TRY(wait_task_end(orch, id, stop));
//   auto children = QIV_TRY(wait_for_tasks(orch, parent, ids, stop));
#pragma once

#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// The task's record once it has ended. A task admitted from a work
// submission is followed through its stored record (its run may be held by
// another runtime), any other through its finished watch. Refusals: "no task
// `<id>`", "work execution stopped; reconnect to resume the saved task", "the
// wait was stopped" (when `stop` is requested).
[[nodiscard]] std::expected<TaskRecord, OrchError> wait_task_end(Orchestrator& orch, std::string_view id,
                                                                 std::stop_token stop = {});
// Parks `parent` (its permits given back, shown waiting), reads each id's
// ended record in turn, then unparks it (also after an error or a stop) and
// answers the records in the order of `ids`, or the first error.
[[nodiscard]] std::expected<std::vector<TaskRecord>, OrchError> wait_for_tasks(Orchestrator& orch,
                                                                               std::string_view parent,
                                                                               std::span<const std::string> ids,
                                                                               std::stop_token stop = {});
// The two halves of wait_for_tasks, for any other suspension of a run
// ("@answer" stands for the person's answer). begin answers whether the wait
// was counted; end must be given the same ids and that answer.
bool begin_task_wait(Orchestrator& orch, std::string_view parent, std::span<const std::string> ids,
                     std::stop_token stop = {});
void end_task_wait(Orchestrator& orch, std::string_view parent, std::span<const std::string> ids, bool counted,
                   std::stop_token stop = {});

}  // namespace qiv::orchestrate
