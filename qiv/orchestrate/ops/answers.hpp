// The person's answer to a task's question and the cancelling of a task with
// every task below it, both only for a task this runtime may act on, and the
// rule that writes the answer into the task's record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// Refuses a task this runtime may not act on: "no task `<id>`" (not stored),
// "the task belongs to another project", "this work is running in another
// live runtime; use its connection" (admitted work another opening claims
// while its process lives).
[[nodiscard]] std::expected<void, OrchError> task_ownership_check(Orchestrator& orch, std::string_view id);
// Records the person's decision on the task's waiting question (the one
// named, when `question` is given) and wakes the task's run; announced with
// `answered`. Refusals after the ownership check: "no task `<id>`", "task
// <id> waits for no answer", "that approval is no longer pending". A question
// asked after the check is left waiting.
[[nodiscard]] std::expected<void, OrchError> answer_question(Orchestrator& orch, std::string_view id,
                                                             const std::optional<std::string>& question,
                                                             ApprovalDecision decision);
// Asks the task and every task below it to stop as cancelled (a cancel
// replaces another stop reason); a finished task stays as it is.
[[nodiscard]] std::expected<void, OrchError> task_cancel(Orchestrator& orch, std::string_view id);

// Sets the answer of the task's question when it is still the question the
// person answered (`asked`, by id) and it has no answer yet; a question
// asked meanwhile is left waiting. True when the answer was written.
bool answer_if_still_asked(TaskRecord& task, std::string_view asked, ApprovalDecision decision);

}  // namespace qiv::orchestrate
