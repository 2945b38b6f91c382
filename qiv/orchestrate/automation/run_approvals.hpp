// Questions an automation run puts to the person from inside an agent turn.
// A run never asks in a chat: an action that needs approval is stored as a
// question on the run (tied to its pending call, the step it runs in and the
// grant the run froze), the run waits for the answer, and the turn gets the
// recorded decision back; any failure answers deny and stops the execution.
//
//   auto hook = std::make_shared<AutomationApprovalHook>(orch, authority, run, step_index, task);
//   runtime::Approvals approvals(hook);   // the turn's engine asks through it
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/clock.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

class Orchestrator;
class ExecutionAuthority;

// Ties a request to its stored pending call in a running step of the run,
// and the call to the frozen grant.
[[nodiscard]] std::expected<void, OrchError> check_pending_action(store::StoreTxn& tx, std::string_view token,
                                                                  bool general, const Run& run,
                                                                  const runtime::ApprovalRequest& request);

// Where a question comes from: the run, the step it belongs to, and the
// task when an agent works on the step as a task.
struct ApprovalSource {
  std::string run;
  std::size_t step = 0;
  std::optional<std::string> task;
  bool general = true;  // the step's own General turn
};

// Stores the question of the pending call (or finds the one stored for it
// before) and puts the run into waiting_approval; the question's id. Emits
// `automation`.
[[nodiscard]] std::expected<std::string, OrchError> retain_automation_approval(
    Orchestrator& orch, const ApprovalSource& source, const runtime::ApprovalRequest& request);

// Whether no question of the run waits for an answer any more; the run is
// running again then. Writes the run and emits `automation` only when its
// phase changes, so a waiter whose answer came while another question stays
// open costs one read per poll.
[[nodiscard]] std::expected<bool, OrchError> settle_automation_approval(Orchestrator& orch, std::string_view run);

class AutomationApprovalHook final : public runtime::ApprovalAsker {
 public:
  AutomationApprovalHook(std::shared_ptr<Orchestrator> orch, std::shared_ptr<ExecutionAuthority> authority,
                         ApprovalSource source, std::shared_ptr<const Clock> clock = system_clock(),
                         std::chrono::milliseconds poll = std::chrono::milliseconds(100));

  // The recorded answer (allow_once or deny); deny on any failure, when the
  // run stops being live or is cancelled; none once `stop` is requested.
  std::optional<runtime::ApprovalDecision> ask_person(const runtime::ApprovalRequest& request,
                                                      std::stop_token stop) override;

 private:
  std::shared_ptr<Orchestrator> orch_;
  std::shared_ptr<ExecutionAuthority> authority_;
  ApprovalSource source_;
  std::shared_ptr<const Clock> clock_;
  std::chrono::milliseconds poll_;
};

// What a task that an automation step started runs under: the run's
// authority (not acting as General) and the run's approval hook for the
// task's step. "the automation execution is unavailable" for a task of no
// run, or whose run or step is gone.
struct AutomationTaskGate {
  std::shared_ptr<ExecutionAuthority> authority;
  std::shared_ptr<AutomationApprovalHook> approvals;
};
// The gate of a task of the run, run and task read in one transaction: the
// step whose `receipt` is the task, or the one the task's `run` and
// `execution_step` name. "no task `{id}`" for a task not stored, "the task
// is not this execution's current step" when no step is the task's.
[[nodiscard]] std::expected<AutomationTaskGate, OrchError> automation_step_gate(Orchestrator& orch,
                                                                              std::string_view run_id,
                                                                              std::string_view task_id);
// automation_step_gate of the task's own run; a task of no run is refused.
[[nodiscard]] std::expected<AutomationTaskGate, OrchError> automation_task_gate(Orchestrator& orch,
                                                                              const TaskRecord& task);

}  // namespace qiv::orchestrate
