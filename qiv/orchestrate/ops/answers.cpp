// The person's answer to a task's question, and the cancelling of a task
// with every task below it; both only for a task this runtime may act on.
#include <utility>

#include "qiv/orchestrate/ops/answers.hpp"

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/execution/stored_reads.hpp"
#include "qiv/orchestrate/execution/task_approval_route.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/orchestrate/state/task_store_tx.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {

bool answer_if_still_asked(TaskRecord& task, std::string_view asked, ApprovalDecision decision) {
  auto& q = task.question;
  if (!q || q->id != asked || q->answer) return false;
  q->answer = decision;
  return true;
}

std::expected<void, OrchError> task_ownership_check(Orchestrator& orch, std::string_view id) {
  auto stored = QIV_TRY(load_task_record(orch.store(), orch.project_id(), id));
  if (stored.project != orch.project_id()) return std::unexpected(orch_refusal("the task belongs to another project"));
  if (!stored.submission || !stored.execution_owner || *stored.execution_owner == orch.owner_id() || !stored.pid) return {};
  // The start mark tells a live claimant from a process that reused its id.
  if (process_owner_alive(*stored.pid, stored.pid_start)) {
    return std::unexpected(orch_refusal("this work is running in another live runtime; use its connection"));
  }
  return {};
}

std::expected<void, OrchError> answer_question(Orchestrator& orch, std::string_view id,
                                               const std::optional<std::string>& question, ApprovalDecision decision) {
  QIV_TRY(task_ownership_check(orch, id));
  std::string asked;
  ApprovalRequest request;
  std::optional<std::string> scope;  // the project of the task's lasting grants, when not the host's
  {
    const auto record = orch.tasks().get(id);
    if (!record) return std::unexpected(unknown_task_error(id));
    if (!record->question || record->question->answer || !is_unfinished(record->state)) {
      return std::unexpected(orch_refusal("task " + std::string(id) + " waits for no answer"));
    }
    if (question && *question != record->question->id) {
      return std::unexpected(orch_refusal("that approval is no longer pending"));
    }
    asked = record->question->id;
    request = record->question->request;
    scope = task_grant_scope(orch, *record);
  }
  // What the person allowed holds beyond this task, as a turn's own answer
  // would have kept it: a grant for the session or a lasting one, the
  // lasting one in the project the task's turn works in when that is not the
  // host's.
  if (scope && decision == ApprovalDecision::allow_always) {
    if (!request.ask_each_time) runtime::approval_grant_keep(orch.store(), *scope, request);
  } else if (orch.approvals()) {
    orch.approvals()->save_grant(request, decision);
  }
  // The waiting run sees the answer in the record. Between the lookup and
  // this write a newer question may have been asked: the answer belongs to
  // the question the person saw, so it is written only while that question
  // still waits.
  orch.tasks().change_if(id, [&](TaskRecord& task) { return answer_if_still_asked(task, asked, decision); });
  const auto changes = orch.tasks().change_watch(id);
  orch.events().emit(ev::Answered{std::string(id), asked, decision});
  if (changes) changes->publish(changes->current() + 1);
  return {};
}

std::expected<void, OrchError> task_cancel(Orchestrator& orch, std::string_view id) {
  QIV_TRY(task_ownership_check(orch, id));
  if (!orch.tasks().contains(id)) return std::unexpected(unknown_task_error(id));
  orch.tasks().tree_stop(id, StopReason::cancelled());
  return {};
}

}  // namespace qiv::orchestrate
