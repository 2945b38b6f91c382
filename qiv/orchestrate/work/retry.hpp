// Running a failed or cancelled task again: it goes back to the queue with
// one more attempt allowed and its failure forgotten; its work item (when it
// has one) goes back to doing, unblocked, with the line "running <task>
// again", and loses its settled record so that the next outcome settles anew.
//
// Refusals, in this order: the task is unknown ("no task `<id>`"); it has an
// answer to restore; it is a step of an automation execution; its owning
// process still runs; it is neither failed nor cancelled; another agent's
// task of the same item is still open. After the commit the events are
// `work` (when the item changed) then `task_queued` with the reason "retry",
// and the task is handed to the dispatcher (hooks' dispatch_ready), whose
// result is the retry's.
#pragma once

#include <expected>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kRetryReason = "retry";

[[nodiscard]] std::expected<void, OrchError> retry_task(Orchestrator& orch, std::string_view id);

}  // namespace qiv::orchestrate
