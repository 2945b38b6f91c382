#include "qiv/orchestrate/execution/ready_task.hpp"

#include <utility>
#include <variant>

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/execution/program_work.hpp"
#include "qiv/orchestrate/execution/running_here.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

RunOutcome failed_outcome(std::string message) {
  return RunOutcome{std::nullopt, std::move(message), std::nullopt, TaskState::failed};
}

// Step 1: a retained result, else a run.
RunOutcome answer_or_run(Orchestrator& orch, const std::string& task, const TaskRunServices& run,
                         const ReadyTaskServices& ready) {
  auto retained = recover_retained_result(orch, task, ready.record_outputs);
  if (!retained) return failed_outcome(std::string(kRetainedReadFailed) + retained.error().full_text());
  if (*retained) return retained_outcome(std::move(**retained));
  if (ready.close_interrupted_calls) {
    if (auto closed = ready.close_interrupted_calls(orch, task); !closed)
      return failed_outcome(closed.error().full_text());
  }
  return run_task(orch, task, run);
}

// Step 3: the model lane the task's work ran on.
void close_work_lane(Orchestrator& orch, const std::string& task) {
  const auto copy = orch.tasks().get(task);
  if (!copy) return;
  auto submission = store_load_work_submission(orch, *copy);
  if (!submission) {
    log::error(kOrchestratorLog, "could not find the model lane to close",
               {{"task", task}, {"error", submission.error().full_text()}});
    return;
  }
  if (!*submission || !orch.capacity()) return;
  orch.capacity()->lane_close(work_lane_key(orch.project_id(), (*submission)->receipt, copy->owner));
}

}  // namespace

bool run_ready_task(Orchestrator& orch, std::string_view task_id, const TaskRunServices& run,
                    const ReadyTaskServices& ready) {
  const std::string task(task_id);
  const RunningHere running(orch, task);
  RunOutcome outcome = answer_or_run(orch, task, run, ready);
  if (!is_unfinished(outcome.state) && ready.programs) ready.programs->keep_program_output(orch, task);
  close_work_lane(orch, task);
  const bool ended = finish_task(orch, task, std::move(outcome), run);
  if (auto settled = settle_retained_work_result(orch.store(), orch.project_id(), task); !settled)
    log::error(kOrchestratorLog, "could not settle the retained work result",
               {{"task", task}, {"error", settled.error().full_text()}});
  return ended;
}

std::expected<std::optional<Submission>, OrchError> store_load_work_submission(Orchestrator& orch,
                                                                               const TaskRecord& task) {
  if (!task.submission) return std::nullopt;
  auto value = QIV_TRY(orch_store(store::store_record_get(orch.store(), kSubmissionKind, *task.submission)));
  if (!value) return std::unexpected(orch_refusal("the work submission is missing"));
  Submission submission = QIV_TRY(orch_read(Submission::from_value(*value)));
  const auto* agent = std::get_if<AgentTarget>(&submission.target);
  if (submission.receipt.project != orch.project_id() || submission.receipt.task != task.id ||
      task.conversation != submission.receipt.conversation || !agent || agent->name != task.owner)
    return std::unexpected(orch_refusal("the work submission does not match this task"));
  return submission;
}

std::string work_lane_key(std::string_view project, const WorkReceipt& receipt, std::string_view owner) {
  const std::string& id = receipt.parent ? receipt.conversation : receipt.work;
  return std::string(project) + "/work/" + id + "/" + std::string(owner);
}

}  // namespace qiv::orchestrate
