/*
 * Brings a task's stored work submission into its turn and vets the agent and the conversation the
 * turn would use. Nothing is held between the calls: each works from its arguments and the store,
 * and returns the first failure through QIV_TRY or an explicit error. Artifacts are written before
 * rule bindings, and a failure part way does not undo the writes already made.
 */
#include "qiv/orchestrate/execution/submitted_turn.hpp"

#include <utility>

#include "qiv/orchestrate/execution/ready_task.hpp"
#include "qiv/orchestrate/state/task_store_tx.hpp"
#include "qiv/orchestrate/execution/turn_conversation.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

std::expected<std::optional<AgentSpec>, OrchError> task_apply_work_submission(Orchestrator& orch,
                                                                              const TaskRecord& task,
                                                                              std::string_view project) {
  auto submission = QIV_TRY(store_load_work_submission(orch, task));
  if (!submission) return std::nullopt;
  for (const auto& artifact : submission->artifacts) {
    QIV_TRY(orch_store(store::store_artifact_put(orch.store(), project, artifact)));
  }
  // Ruleset and version come from the submission but the scope is replaced: a rule admitted under
  // project p1 is bound to task t1 here.
  for (const auto& binding : submission->rules) {
    auto bound = store_put_rule_binding(orch.store(), RuleBinding{binding.ruleset, binding.version,
                                                                  TaskRuleScope{task.id}});
    if (!bound) return std::unexpected(orch_runtime_error(bound.error().full_text()));
  }
  return std::move(submission->agent);
}

std::expected<void, OrchError> submitted_agent_check(Orchestrator& orch, std::string_view agent) {
  auto value =
      QIV_TRY(orch_store(store::store_record_get(orch.store(), kAgentRecordKind, agent_record_id(orch.project_id(), agent))));
  // A failed read has already returned as a store error; an empty value means the record is
  // absent, which is a refusal.
  if (!value) return std::unexpected(orch_refusal(std::string(kSelectedAgentMissing)));
  const auto stored = QIV_TRY(orch_read(AgentRecord::read_json(*value)));
  if (stored.state == AgentState::suspended || stored.state == AgentState::terminated) {
    return std::unexpected(orch_refusal(std::string(kSelectedAgentUnavailable)));
  }
  return {};
}

std::expected<void, OrchError> submitted_work_context_check(store::Store& store, const SessionRecord& conversation,
                                                           std::string_view scope,
                                                           const std::optional<std::string>& item) {
  auto context = runtime::session::session_work_context(store, conversation);
  if (!context) return std::unexpected(orch_runtime_error(context.error()));
  // A task with no item matches only a conversation with no item.
  if (*context != scope || conversation.work_item != item) {
    return std::unexpected(orch_refusal(std::string(kWorkContextMismatch)));
  }
  return {};
}

}  // namespace qiv::orchestrate
