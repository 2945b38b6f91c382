/*
 * Carries out the two agent tools an automation's turn may call: one starts a child task and waits
 * for it, the other waits for children already started. Both first settle on a list of task ids,
 * then share one path: give back the turn's capacity, wait, take the capacity again, and copy the
 * children's files into the delegating scope. A context without a parent task means the step's own
 * turn, one with a parent means a delegated task's turn, and that difference selects the scope,
 * the authority and the way of waiting. Stored records are checked against the run, step and
 * parent before their ids are used.
 */
#include "qiv/orchestrate/automation/automation_agents.hpp"

#include <algorithm>
#include <utility>

#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/agent_tools/catalogue.hpp"
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/orchestrate/automation/authority_gate.hpp"
#include "qiv/orchestrate/automation/frozen_grant.hpp"
#include "qiv/orchestrate/automation/step_delegation.hpp"
#include "qiv/orchestrate/execution/capacity.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

constexpr std::string_view kDelegate = "agents.delegate";
constexpr std::string_view kWait = "agents.wait";

std::unexpected<ToolError> bad_input(std::string_view action, std::string_view text) {
  return std::unexpected(ToolError::bad_input(std::string(action), std::string(text)));
}

std::unexpected<ToolError> failed(const OrchError& error) { return std::unexpected(tool_error_of(error)); }

// Where the delegating side works: the step's own scope in the step's turn,
// else the delegating task's execution scope, once the run, the step and
// that task are found to belong together.
std::expected<std::string, OrchError> delegating_scope(Orchestrator& orch, const DelegationContext& context) {
  // The run, the step and the parent task are read in one transaction, so the checks below compare
  // records of the same moment.
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<std::string, OrchError> {
        const auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, context.run.id));
        if (!run) return orch_refused("the execution is unavailable");
        const auto step = std::ranges::find_if(run->steps, [&](const StepExecution& s) { return s.id == context.step; });
        if (step == run->steps.end()) return orch_refused("the execution step is unavailable");
        // In the step's own turn there is no task to check, and the scope comes from the stored
        // step, not from the copy of the run in the context.
        if (!context.parent) return step->scope;
        const auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kTaskRecordKind, *context.parent)));
        if (!value) return std::unexpected(unknown_task_error(*context.parent));
        const auto task = QIV_TRY(orch_read(TaskRecord::read_json(*value)));
        // Both must match: a task of the same run under another step would otherwise hand that
        // step's scope to this one.
        if (task.run != context.run.id || task.execution_step != context.step) {
          return orch_refused("the parent belongs to another execution step");
        }
        if (!task.execution_scope) return orch_refused("the parent has no execution scope");
        return *task.execution_scope;
      });
}

// agents.delegate up to its admitted child: the tasks to wait for.
std::expected<std::vector<std::string>, ToolError> delegate(const DelegationContext& context, const Json& input,
                                                            const std::optional<std::string>& invocation,
                                                            std::stop_token stop) {
  if (input.is_object()) {
    // Leaving wait out or giving true is accepted; false, null and the string "true" are all
    // refused, since a delegation here cannot go on without its child.
    if (const auto wait = input.find("wait"); wait != input.end() && !(wait->is_boolean() && wait->get<bool>())) {
      return bad_input(kDelegate, kWaitsForEveryTask);
    }
  }
  // The invocation is what the child's id is derived from, so without one there is nothing to tie
  // the child to this call.
  if (!invocation) return bad_input(kDelegate, "delegation needs its running invocation");
  Orchestrator& orch = *context.orch;
  const auto scope = delegating_scope(orch, context);
  if (!scope) return failed(scope.error());
  // True in the step's own turn. The authority and the frozen grant are both opened with it, and
  // the two must agree.
  const bool general = !context.parent;
  const auto authority = ExecutionAuthority::open(orch, context.run.id, general);
  if (!authority) return failed(authority.error());
  // Verified before any child is created, so a run whose authority no longer holds starts no new
  // work.
  if (auto verified = (*authority)->verify(); !verified) return failed(verified.error());
  // The child's id is derived from the run and the invocation; the digest also takes in the step,
  // the parent and the input, and so describes what was asked for under that id.
  const DelegationRequest request{ExecutionClaim{orch.project_id(), context.run.id, orch.owner_id()},
                                  *scope,
                                  context.step,
                                  *invocation,
                                  context.parent,
                                  child_task_id(context.run.id, *invocation),
                                  delegation_request_digest(context.run.id, context.step, context.parent, input),
                                  input};
  RunFrozenGrant grant(general);
  const auto outcome = delegate_from_step(orch, grant, request, orch.now_ms(), std::move(stop));
  if (!outcome) return failed(outcome.error());
  // Admission comes before the id is returned, because the caller goes straight on to wait for
  // that task.
  if (auto admitted = admit_submission(orch, outcome->child.receipt); !admitted) return failed(admitted.error());
  return std::vector<std::string>{outcome->child.task};
}

// agents.wait's list, each a child of this very delegation.
std::expected<std::vector<std::string>, ToolError> awaited(const DelegationContext& context, const Json& input) {
  // Input that is no object, or has no list, becomes null and is then turned away as bad input by
  // the reader or by the count check.
  const Json tasks = input.is_object() && input.contains("tasks") ? input["tasks"] : Json(nullptr);
  auto ids = rec::read<std::vector<std::string>>(tasks);
  if (!ids) return bad_input(kWait, ids.error().message);
  // The limit is on the list as given. Repeated ids are not merged, so the same task named twice
  // counts as two.
  if (ids->empty() || ids->size() > kMostAwaitedTasks) return bad_input(kWait, kAwaitedTaskCount);
  Orchestrator& orch = *context.orch;
  auto checked = store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
        // One foreign or unknown id refuses the whole list, and the wait does not start for the
        // others.
        for (const auto& id : *ids) {
          const auto child = QIV_TRY(stored_record<Child>(tx, kChildKind, id));
          if (!child) return orch_refused(std::string(kNotDelegatedHere));
          // The parents are compared as optionals: the step's own turn matches only children
          // without a parent, and a delegated task only its own. A step therefore cannot wait
          // directly for its child's children.
          if (child->run != context.run.id || child->step != context.step || child->parent != context.parent) {
            return orch_refused(std::string(kOtherDelegation));
          }
        }
        return {};
      });
  if (!checked) return failed(checked.error());
  return std::move(*ids);
}

// The ended tasks' records: in the step's own turn each followed through its
// stored record as admission keeps it, in a delegated task's turn as that
// task's children (which parks the task meanwhile).
std::expected<std::vector<TaskRecord>, OrchError> wait_for(const DelegationContext& context,
                                                          const std::vector<std::string>& ids, std::stop_token stop) {
  Orchestrator& orch = *context.orch;
  if (context.parent) return wait_for_tasks(orch, *context.parent, ids, stop);
  std::vector<TaskRecord> ended;
  // The tasks are followed one after another in the order given, which is also the order of the
  // results. One that ends early is found ended when its turn comes; a failed wait returns at once
  // and drops the records gathered so far.
  for (const auto& id : ids) ended.push_back(QIV_TRY(wait_task_end(orch, id, stop)));
  return ended;
}

// The children's files are handed to the delegating scope, where the step's
// output (and a delegating task's own result) finds them.
std::expected<Json, ToolError> results_of(const DelegationContext& context, const std::string& scope,
                                          const std::vector<TaskRecord>& ended) {
  Orchestrator& orch = *context.orch;
  Json results = Json::array();
  for (const auto& task : ended) {
    // Any ended state but done fails the whole call. The reason is the task's own error, or a
    // fixed text when that is missing or empty, and the run's authority is stopped with it. If the
    // authority cannot be opened, the stop is left out but the call still fails. With a done child
    // before a failed one, the first child's files have been copied by now, yet no results are
    // answered.
    if (task.state != TaskState::done) {
      const std::string reason = task.error && !task.error->empty() ? *task.error : std::string(kChildIncomplete);
      if (auto authority = ExecutionAuthority::open(orch, context.run.id, !context.parent)) (*authority)->stop(reason);
      return std::unexpected(ToolError::tool(reason));
    }
    if (!task.execution_scope) return bad_input(kDelegate, "the child has no execution scope");
    for (const auto& file : task.outputs) {
      // The file is looked up in the child's own scope and stored in the delegating one. A missing
      // file is reported by its id, apart from a failure of the store.
      auto found = store::store_artifact_get(orch.store(), *task.execution_scope, file.id);
      if (!found) return failed(orch_store_error(found.error()));
      if (!*found) return std::unexpected(ToolError::artifact_not_found(file.id));
      if (auto put = store::store_artifact_put(orch.store(), scope, **found); !put) {
        return failed(orch_store_error(put.error()));
      }
    }
    Json one = Json::object();
    one["task"] = task.id;
    one["agent"] = task.owner;
    one["state"] = task_state_name(task.state);
    // Absent texts are written as null, so each result has the same keys whether or not the task
    // left one.
    one["result"] = task.result ? Json(*task.result) : Json(nullptr);
    one["error"] = task.error ? Json(*task.error) : Json(nullptr);
    one["files"] = rec::write_value(task.outputs);
    results.push_back(std::move(one));
  }
  return Json::object({{"results", std::move(results)}});
}

}  // namespace

// Takes both permits of a running turn under one lock, so another thread does not see one without
// the other.
void TurnCapacity::hold(std::optional<Semaphore::Guard> key_permit, std::optional<Semaphore::Guard> execution_permit) {
  std::lock_guard lock(mutex_);
  key_permit_ = std::move(key_permit);
  execution_permit_ = std::move(execution_permit);
}

void TurnCapacity::give_back() {
  std::optional<Semaphore::Guard> key, execution;
  {
    std::lock_guard lock(mutex_);
    // Counted even when the permits are already gone, as with a second wait in the same turn.
    // take_back relies on the count to tell which wait is the last.
    ++waits_;
    // Exchanged for an empty optional and not merely moved: a moved-from optional still has a
    // value, and take_back would then believe that the permits are held.
    key = std::exchange(key_permit_, std::nullopt);
    execution = std::exchange(execution_permit_, std::nullopt);
  }
  // The permits are released here, after the lock.
}

// Each call answers one give_back, and only the last open wait gets the permits again. With two
// waits at once the count goes to 2; the first to end lowers it to 1 and returns without permits,
// the second lowers it to 0 and acquires them.
std::expected<void, OrchError> TurnCapacity::take_back(Orchestrator& orch, const std::string& run,
                                                       std::stop_token stop) {
  std::lock_guard lock(mutex_);
  // The check keeps an unmatched call from taking the count below zero.
  if (waits_ > 0) --waits_;
  if (waits_ > 0 || key_permit_ || execution_permit_) return {};
  auto authority = QIV_TRY(ExecutionAuthority::open(orch, run, true));
  // Checked before queueing, so a run that has lost its authority does not wait for capacity it
  // may not use.
  QIV_TRY(authority->verify());
  // The key's permit comes first, so a turn waiting on a busy key does not occupy a task slot
  // meanwhile. If the slot is then not granted, the key's permit is a local and is released on
  // return, leaving the turn with neither.
  auto key = capacity_permits_for(orch, key_)->acquire(stop);
  if (!key) return orch_refused("the wait was stopped");
  auto execution = orch.task_slots().acquire(stop);
  if (!execution) return orch_refused("the wait was stopped");
  key_permit_ = std::move(key);
  execution_permit_ = std::move(execution);
  return {};
}

std::size_t TurnCapacity::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

bool TurnCapacity::holds() const {
  std::lock_guard lock(mutex_);
  // True only with both permits; during a wait, and after a take_back that failed, it is false.
  return key_permit_ && execution_permit_;
}

std::expected<Json, ToolError> automation_agents_call(const DelegationContext& context, std::string_view action,
                                                      const Json& input, const std::optional<std::string>& invocation,
                                                      std::stop_token stop) {
  if (!context.orch) return std::unexpected(ToolError::tool("the orchestrator is gone"));
  // Starts as the unknown-action error, so a name that matches neither branch is refused by the
  // check below them.
  std::expected<std::vector<std::string>, ToolError> tasks = std::unexpected(ToolError::unknown_action(std::string(action)));
  if (action == kDelegate) {
    tasks = delegate(context, input, invocation, stop);
  } else if (action == kWait) {
    tasks = awaited(context, input);
  }
  if (!tasks) return std::unexpected(std::move(tasks).error());

  // Given back before waiting because the children need the same capacity: with a single task
  // slot, a turn that kept it would wait for a child that could never start.
  if (context.capacity) context.capacity->give_back();
  auto ended = wait_for(context, *tasks, stop);
  // Taken back before the wait's own result is looked at, so that a failed wait is counted off
  // too. If both fail, the caller gets the error from taking the capacity back.
  if (context.capacity) {
    if (auto taken = context.capacity->take_back(*context.orch, context.run.id, stop); !taken) return failed(taken.error());
  }
  if (!ended) return failed(ended.error());
  // Read again after the wait, since the run, the step or the parent task may have changed while
  // the children ran.
  const auto scope = delegating_scope(*context.orch, context);
  if (!scope) return failed(scope.error());
  return results_of(context, *scope, *ended);
}

std::vector<runtime::ActionDescriptor> AutomationAgentTools::descriptors() const {
  // Stays empty in the step's own turn, and also when the parent task cannot be read; no name
  // equals an empty optional, so no agent is then left out below.
  std::optional<std::string> self;
  if (context_.parent && context_.orch) {
    if (auto task = context_.orch->tasks().get(*context_.parent)) self = std::move(task->owner);
  }
  std::vector<AgentCandidate> reachable;
  // The candidates come from the agents frozen in the run, so one added to the project later is
  // not offered. A delegated task's own agent is skipped and cannot delegate to itself through
  // this list.
  for (const auto& [name, spec] : context_.run.agents) {
    if (name != self) reachable.push_back({name, spec.role});
  }
  return execution_agent_tool_catalogue(reachable, context_.orch);
}

runtime::ToolResult AutomationAgentTools::call(std::string_view action, const Json& input,
                                               const runtime::CallContext& context) const {
  // The call's invocation and stop travel with it: the first gives a delegated child its id, the
  // second ends the waits for tasks and for capacity.
  auto value = automation_agents_call(context_, action, input, context.invocation, context.stop);
  if (!value) return std::unexpected(std::move(value).error());
  runtime::ToolOutput out;
  out.value = std::move(*value);
  return out;
}

}  // namespace qiv::orchestrate
