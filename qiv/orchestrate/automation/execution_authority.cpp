/*
 * Decides whether an action may still go ahead under a running automation, by comparing records
 * read through the caller's transaction. Delegation admission runs the run check first, then the
 * step check, then sets the effect record against the stored invocation, and last asks the frozen
 * grant. The first mismatch ends the path with a refusal. The run handed back is the stored one,
 * so callers go on with that copy.
 */
#include "qiv/orchestrate/automation/execution_authority.hpp"

#include <utility>

#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {
}  // namespace

std::expected<Run, OrchError> automation_run_authority_check(store::StoreTxn& tx, const ExecutionClaim& claim) {
  auto stored = QIV_TRY(stored_record<Run>(tx, kRunKind, claim.run));
  if (!stored) return orch_refused("the execution is unavailable");
  Run run = std::move(*stored);
  // The owner is tested before its token is read, since a run may have none. A run waiting for an
  // approval still admits actions, while a cancel request shuts it whatever the phase.
  const bool admits = run.project == claim.project && run.id == claim.run && !run.cancel_requested && run.owner &&
                      (run.phase == RunPhase::running || run.phase == RunPhase::waiting_approval) &&
                      run.owner->token == claim.owner_token;
  if (!admits) return orch_refused("this execution no longer admits actions");
  // The digest is computed afresh from the content, so a draft altered in place no longer agrees
  // with the value stored beside it.
  if (revision_content_digest(run.revision) != run.revision.digest) return orch_refused("the frozen revision changed");
  if (!run.activation) return run;

  auto prepared = QIV_TRY(stored_record<PreparedActivation>(tx, kActivationKind, *run.activation));
  if (!prepared) return orch_refused("the activation grant is unavailable");
  const Activation& activation = prepared->value;
  if (activation.phase != ActivationPhase::active || activation.automation != run.automation ||
      activation.revision != run.revision.number)
    return orch_refused("this execution's grant was revoked");
  const Json run_grant = Json::array(
      {rec::write_value(run.selections), rec::write_value(run.agents), rec::write_value(run.descriptors)});
  const Json activation_grant =
      Json::array({rec::write_value(activation.selections), rec::write_value(activation.agents),
                   rec::write_value(activation.descriptors)});
  // The run's revision digest goes into the grant digest, which ties the activation to this
  // revision.
  const auto digest = activation_grant_digest(activation, run.revision.digest);
  if (activation.webhook) {
    const auto* origin = std::get_if<WebhookOrigin>(&run.origin);
    if (origin == nullptr || origin->endpoint != activation.webhook->endpoint ||
        origin->account != activation.webhook->account || origin->source != "webhook")
      return orch_refused("the execution does not match its webhook authority");
  }
  // The JSON comparison catches a run whose copy drifted, for example by one extra agent, which
  // leaves the activation's digest intact. The digest comparison catches an activation that no
  // longer agrees with its own recorded digest.
  if (!json_equal(run_grant, activation_grant) || digest != activation.digest)
    return orch_refused("the execution no longer matches its frozen grant");
  return run;
}

std::expected<void, OrchError> task_record_load_for_step(store::StoreTxn& tx, const ExecutionClaim& claim,
                                                         const Run& run, std::string_view scope) {
  for (const auto& step : run.steps) {
    if (step.phase != StepPhase::running) continue;
    // Once a step has a receipt its own scope stops counting, and the tasks stored under the scope
    // decide instead.
    if (step.scope == scope && !step.receipt) return {};
    auto values = store::store_tx_records_by_field(tx, kTaskRecordKind, "execution_scope", scope);
    if (!values) return std::unexpected(orch_store_error(std::move(values).error()));
    for (const auto& value : *values) {
      auto task = TaskRecord::read_json(value);
      if (!task) return std::unexpected(orch_json_error(std::move(task.error().message)));
      // All four must hold; a finished task, or one of another run, step or owner, is passed over
      // and the search goes on.
      if (task->run == run.id && task->execution_step == step.id && is_unfinished(task->state) &&
          task->execution_owner == claim.owner_token)
        return {};
    }
  }
  return orch_refused("this action belongs to a step that is no longer running");
}

std::expected<Run, OrchError> automation_delegation_admit(store::StoreTxn& tx, const ExecutionClaim& claim,
                                                          FrozenGrant& grant, std::string_view invocation_project,
                                                          std::string_view invocation_id, const Json& input) {
  Run run = QIV_TRY(automation_run_authority_check(tx, claim));
  QIV_TRY(task_record_load_for_step(tx, claim, run, invocation_project));
  auto effect = QIV_TRY(stored_record<Effect>(tx, kEffectKind, effect_record_id(run.id, invocation_id)));
  if (!effect) return orch_refused("the delegation has no execution reservation");
  auto invocation = store::store_tx_invocation_get(tx, invocation_project, invocation_id);
  if (!invocation) return std::unexpected(orch_store_error(std::move(invocation).error()));
  if (!*invocation) return orch_refused("the delegation invocation is unavailable");
  const auto& call = **invocation;
  // The digest ties the effect to the stored invocation, and the input comparison ties the
  // caller's request to that same invocation.
  const bool matches = effect->run == run.id && effect->project == invocation_project &&
                       effect->phase == EffectPhase::running && effect->digest == invocation_effect_digest(call) &&
                       call.action == "agents.delegate" && call.status == InvocationStatus::running &&
                       json_equal(call.input, input);
  if (!matches) return orch_refused("the delegation does not match its running invocation");
  const auto descriptor = QIV_TRY(grant.descriptor(claim, run, "agents.delegate"));
  QIV_TRY(grant.check(claim, run, "agents.delegate", input, descriptor));
  return run;
}

std::expected<std::vector<Effect>, OrchError> effects_from_values(const std::vector<Json>& values) {
  std::vector<Effect> effects;
  effects.reserve(values.size());
  // QIV_TRY leaves the function at the first unreadable value, so a shortened list is never
  // returned.
  for (const auto& value : values) effects.push_back(QIV_TRY(read_record_as<Effect>(value)));
  return effects;
}

}  // namespace qiv::orchestrate
