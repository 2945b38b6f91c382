/*
 * Records the handing of work from a running automation step to another agent as a new child task,
 * with its own project, conversation and submission. The outer function takes the parent's
 * delegation lock, copies the in-memory parent and runs the recording function inside one guarded
 * store transaction. That function admits the execution, answers a repeat from the stored record,
 * checks target and parent, validates the brief and files, and then writes everything together.
 * After the commit the outer function adds a new child to the in-memory parent while still holding
 * the lock, so the next delegation counts it.
 */
#include "qiv/orchestrate/automation/step_delegation.hpp"

#include <utility>
#include <vector>

#include "qiv/core/records/project.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/automation/execution_admission.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_tasks.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

// The agent's own name is tested first, so the wildcard never allows delegating to oneself: an
// agent "lead" with {"*"} may choose "writer" but not "lead".
bool may_delegate(const AgentSpec& spec, std::string_view target) {
  if (spec.name == target) return false;
  for (const auto& name : spec.delegates_to)
    if (name == "*" || name == target) return true;
  return false;
}

std::expected<void, OrchError> check_parent(store::StoreTxn& tx, const DelegationRequest& request, const Run& run,
                                            const std::string& target, const TaskRecord& parent) {
  // Scope, run and step must all match the request, so a task of another step or run cannot be
  // named as the parent.
  if (parent.execution_scope != request.execution_scope || parent.run != run.id || parent.execution_step != request.step)
    return orch_refused("the delegation parent changed");
  const auto owner = run.agents.find(parent.owner);
  if (owner == run.agents.end()) return orch_refused("the parent agent was not approved");
  if (!may_delegate(owner->second, target) || !is_unfinished(parent.state) ||
      parent.execution_owner != request.claim.owner_token)
    return orch_refused("this parent cannot delegate to that agent");
  // The count is taken before the child is added. With a budget of 1, a parent without children
  // passes because 0 >= 1 is false, and a parent with one child is refused. An unset budget sets
  // no limit.
  if (parent.budget.max_delegations && parent.children.size() >= *parent.budget.max_delegations)
    return orch_refused("the parent's delegation budget was reached");
  // At most seven tasks stand above the child, none of them the target's and
  // all of them of this run and step.
  const TaskRecord* task = &parent;
  // Kept outside the loop because task points into it from one pass to the next. The load reads
  // the parent id out of it before the result replaces it.
  TaskRecord above;
  for (int level = 1;; ++level) {
    // The direct parent is level 1. A chain of seven tasks above the child returns at level 7, and
    // an eighth is refused on the next pass. The bound also ends the walk if stored parent links
    // ever formed a circle.
    if (level > 7 || task->owner == target || task->run != run.id || task->execution_step != request.step)
      return orch_refused("delegation would repeat an ancestor or exceed eight levels");
    if (!task->parent) return {};
    above = QIV_TRY(task_record_load_in_transaction(tx, *task->parent));
    task = &above;
  }
}

}  // namespace

std::expected<DelegationOutcome, OrchError> record_step_delegation(store::StoreTxn& tx, FrozenGrant& grant,
                                                                   const DelegationRequest& request,
                                                                   const std::optional<TaskRecord>& memory_parent,
                                                                   std::uint64_t now_ms) {
  const std::string& project = request.claim.project;
  // Admission comes first, so a call whose input differs from its running invocation is refused
  // even when its child is already stored.
  const Run run = QIV_TRY(automation_delegation_admit(tx, request.claim, grant, request.execution_scope,
                                                     request.invocation, request.input));
  bool step_running = false;
  for (const auto& step : run.steps) step_running = step_running || (step.id == request.step && step.phase == StepPhase::running);
  if (!step_running) return orch_refused("delegation is outside the current step");
  // A run that waits for approval is accepted too, as long as the requesting step itself is
  // running.
  if (run.phase != RunPhase::running && run.phase != RunPhase::waiting_approval)
    return orch_refused("this execution is not running");
  // A repeat is answered before the target and budget checks. Otherwise, retrying the delegation
  // that used up a budget of 1 would be refused instead of getting its child back. The digest
  // tells a true repeat from another brief under the same child id.
  if (auto stored = QIV_TRY(stored_record<Child>(tx, kChildKind, request.child_task))) {
    if (stored->digest != request.digest) return orch_refused("this delegation identity names another brief");
    return DelegationOutcome{std::move(*stored), false};
  }

  const auto to = request.input.find("to");
  if (to == request.input.end() || !to->is_string()) return orch_refused("choose an approved agent");
  const std::string target = to->get<std::string>();
  // The target is looked up twice: the run's frozen agents decide whether it was approved and give
  // its model and budget, while the agent record read below only tells whether it is available
  // now.
  const auto frozen = run.agents.find(target);
  if (frozen == run.agents.end()) return orch_refused("the delegation target was not approved");
  const auto agent_value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kAgentRecordKind, project + "/" + target)));
  if (!agent_value) return std::unexpected(unknown_agent_error(target));
  const auto agent = QIV_TRY(orch_read(AgentRecord::read_json(*agent_value)));
  if (agent.state != AgentState::idle && agent.state != AgentState::running && agent.state != AgentState::waiting)
    return orch_refused("the selected agent is unavailable");

  std::optional<TaskRecord> stored_parent;
  if (request.parent) {
    // Loaded even when an in-memory copy serves for the checks, because this is the record that
    // gets the child's id at the end.
    stored_parent = QIV_TRY(task_record_load_in_transaction(tx, *request.parent));
    QIV_TRY(check_parent(tx, request, run, target, memory_parent ? *memory_parent : *stored_parent));
  }

  const auto objective = request.input.find("objective");
  if (objective == request.input.end() || !objective->is_string() || is_blank(objective->get_ref<const std::string&>()) ||
      objective->get_ref<const std::string&>().size() > 8000)
    return orch_refused("a delegation needs a brief of at most 8000 bytes");
  const std::string& brief = objective->get_ref<const std::string&>();
  std::string context;
  if (const auto given = request.input.find("context"); given != request.input.end() && given->is_string()) {
    if (given->get_ref<const std::string&>().size() > 16000) return orch_refused("the delegation context is too long");
    context = given->get<std::string>();
  }
  std::vector<Artifact> files;
  if (const auto given = request.input.find("artifacts"); given != request.input.end()) {
    const auto ids = QIV_TRY(orch_read(rec::read<std::vector<std::string>>(*given)));
    if (ids.size() > 32) return orch_refused("delegate at most 32 explicit files");
    // Repeated prefixes are all removed, so "art:art:7" is looked up as "7". The views point into
    // ids, which outlives the loop. The lookup is made in the delegating side's scope, not the
    // child's.
    for (std::string_view id : ids) {
      while (id.starts_with("art:")) id.remove_prefix(4);
      auto found = QIV_TRY(orch_store(store::store_tx_artifact_get_checked(tx, request.execution_scope, id)));
      if (!found) return orch_refused("an explicitly delegated file is unavailable");
      files.push_back(std::move(*found));
    }
  }

  TaskSpec spec;
  spec.objective = brief;
  spec.context = context;
  for (const auto& file : files) spec.artifacts.push_back(file.id);
  spec.item = run.work;
  spec.max_attempts = 1;

  // The child works in a project of its own below the claim's project. Its id becomes both the
  // conversation's project and the task's execution scope, so it is created before either.
  Project scope = Project::make(brief, "");
  scope.parent = project;
  QIV_TRY(orch_store(store::store_tx_execution_project_insert(tx, scope)));
  auto conversation = SessionRecord::make(new_uuid_v4(), scope.id, execution_carry_policy(), frozen->second.model);
  conversation.work_item = run.work;
  conversation.execution_managed = true;
  conversation.title = clip_trimmed(brief, 120);
  auto conversation_value = rec::try_write_value(conversation);
  if (!conversation_value) return std::unexpected(orch_json_error(std::move(conversation_value.error().message)));
  QIV_TRY(orch_store(store::store_tx_execution_session_insert(tx, conversation.id, *conversation_value)));

  // The submission id is derived from the child's task id, so the task can name its submission
  // before that record is written.
  const std::string submission_id = child_submission_id(request.child_task);
  std::vector<ArtifactRef> inputs;
  for (const auto& file : files) inputs.push_back(ArtifactRef{file.id, file.name, artifact_kind_text(file.kind)});
  TaskRecord child = TaskRecord::make(request.child_task, run.project, target, spec, std::nullopt,
                                      frozen->second.budget, std::move(inputs), now_ms);
  child.parent = request.parent;
  child.run = run.id;
  child.execution_step = request.step;
  child.execution_scope = scope.id;
  child.conversation = conversation.id;
  child.submission = submission_id;
  child.item = run.work;
  // The project and conversation are already inserted here, so this refusal depends on the
  // surrounding transaction being dropped with the error.
  if (!frozen->second.model) return orch_refused("the child's frozen model is missing");

  QIV_TRY(orch_store(store::store_tx_record_insert(tx, kTaskRecordKind, child.id, child.write_json())));
  Submission submission;
  submission.receipt.parent = WorkRunRef{AutomationRunRef{run.id}};
  submission.receipt.id = submission_id;
  submission.receipt.project = run.project;
  submission.receipt.origin = "automation-child";
  submission.receipt.request = request.invocation;
  submission.receipt.digest = request.digest;
  submission.receipt.conversation = conversation.id;
  submission.receipt.work = run.work;
  submission.receipt.model = *frozen->second.model;
  submission.receipt.task = child.id;
  submission.receipt.created_ms = now_ms;
  submission.target = WorkTarget{AgentTarget{target}};
  submission.spec = spec;
  submission.artifacts = files;
  submission.agent = frozen->second;
  auto submission_value = submission.write_json();
  if (!submission_value) return std::unexpected(orch_json_error(std::move(submission_value.error().message)));
  QIV_TRY(orch_store(store::store_tx_record_insert(tx, kSubmissionKind, submission_id, *submission_value)));
  Child record{run.id, request.step, request.parent, request.invocation, request.digest, submission_id, child.id};
  QIV_TRY(store_record(tx, kChildKind, child.id, record, true));

  // The stored parent gets the child in this transaction, so a process that
  // dies once it commits still finds the child in its parent's list (and in
  // its budget) when it starts again. Only the list changes: the rest of the
  // stored record is left to the in-memory copy's own versioned writes, and
  // the caller appends the child to that copy too.
  if (stored_parent) {
    stored_parent->children.push_back(child.id);
    QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kTaskRecordKind, stored_parent->id, stored_parent->write_json())));
  }
  return DelegationOutcome{std::move(record), true};
}

std::expected<DelegationOutcome, OrchError> delegate_from_step(Orchestrator& orchestrator, FrozenGrant& grant,
                                                             const DelegationRequest& request, std::uint64_t now_ms,
                                                             std::stop_token stop) {
  // One parent's delegations go one at a time: each checks the parent's
  // budget against the children the one before gave it. The store
  // transaction runs with the state lock released. A parent not in memory
  // gets a lock of its own that serialises nothing; it needs none, since
  // its budget is checked against the stored children and the child is
  // added to them in one store transaction.
  std::shared_ptr<CancellableMutex> lock;
  // Declared after the lock pointer so that it is destroyed first: the guard lets go of the mutex
  // while the mutex still exists.
  std::optional<CancellableMutex::Guard> held;
  std::optional<TaskRecord> memory;
  if (request.parent) {
    lock = orchestrator.tasks().delegation_lock(*request.parent);
    // An empty guard means the wait was stopped. The return comes before the store transaction
    // starts, so nothing has been written.
    held = lock->acquire(std::move(stop));
    if (!held) return orch_refused("the delegation was stopped");
    // The copy must be taken after the lock is held. Taken earlier, it could miss the child of the
    // delegation just finished, and two calls could both pass a budget of 1.
    memory = orchestrator.tasks().get(*request.parent);
  }
  auto outcome = store::store_guarded_txn(orchestrator.store(), orchestrator.project_id(), [&](store::StoreTxn& tx) {
    return record_step_delegation(tx, grant, request, memory, now_ms);
  });
  // Only a new child is appended. Appending on a repeat would list the same task twice and use up
  // budget for it. The result of the change is ignored because the delegation is already
  // committed, and its outcome stands either way.
  if (outcome && outcome->created && memory) {
    (void)orchestrator.tasks().change(*request.parent,
                                      [&](TaskRecord& parent) { parent.children.push_back(outcome->child.task); });
  }
  return outcome;
}

}  // namespace qiv::orchestrate
