/*
 * Takes an automation's permission from preparation through activation, pause and revocation, and
 * reads back the current one. Preparing gathers the authority outside any transaction, then stores
 * it in one that checks again that the automation and the observed agents are unchanged.
 * Activating needs the digest of that stored grant and repeats the checks, since time may have
 * passed in between. Activate, pause and revoke share one path: under the schedule lock they
 * commit to the store, then update the orchestrator's schedule table, and they emit an event once
 * the lock is released.
 */
#include "qiv/orchestrate/automation/activations.hpp"

#include "qiv/orchestrate/automation/draft_validation.hpp"
#include "qiv/orchestrate/automation/manual_starts.hpp"
#include "qiv/orchestrate/automation/triggers.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/work/schedule_checks.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

// Covers a wrong automation or digest as well as an outdated or revoked grant.
constexpr std::string_view kActivationChanged = "the activation changed; review it again";

// `missing` is the caller's wording for an absent record; failures to read or parse it pass
// through as they are.
std::expected<PreparedActivation, OrchError> activation_or(store::StoreTxn& tx, std::string_view id,
                                                           std::string_view missing) {
  auto activation = QIV_TRY(stored_record<PreparedActivation>(tx, kActivationKind, id));
  if (!activation) return orch_refused(missing);
  return std::move(*activation);
}

// Only a revision that carries a legacy schedule has a source; for others the schedule check
// receives nullopt.
std::optional<SourceSchedule> source_of(const Revision& revision) {
  if (!revision.legacy) return std::nullopt;
  return SourceSchedule{revision.legacy->schedule, revision.legacy->source_digest};
}

// Each observed agent as it is stored now, in ascending name order: a
// missing one is the unknown-agent error, a terminated or changed one is
// refused with `changed(name)`.
template <typename Changed>
std::expected<void, OrchError> observed_agents_check(store::StoreTxn& tx, const std::map<std::string, AgentSpec>& observed,
                                                     Changed&& changed) {
  // The map is ordered by name, so with several changed agents the same one is reported each time.
  for (const auto& [name, spec] : observed) {
    const auto row = QIV_TRY(orch_store(
        store::store_tx_record_get_scoped(tx, kAgentRecordKind, std::string(tx.scope()) + "/" + name)));
    if (!row) return std::unexpected(unknown_agent_error(name));
    const auto agent = QIV_TRY(orch_read(AgentRecord::read_json(*row)));
    // Specs are compared in their written JSON form, so a difference in any written field counts
    // as a change. Of the agent's states only `terminated` refuses; other state changes pass.
    if (agent.state == AgentState::terminated || !json_equal(rec::write_value(agent.spec), rec::write_value(spec))) {
      return orch_refused(changed(name));
    }
  }
  return {};
}

// What a committed Activate, Pause or Revoke leaves for after its commit.
struct Changed {
  std::string automation;
  // Empty when the change touched no schedule, and the schedule table is then left alone.
  std::optional<ScheduleRecord> schedule;
};

// Takes the schedule lock through the transaction and the schedule table's
// update; emits after it is released.
template <typename Body>
std::expected<Changed, OrchError> guarded_change(Orchestrator& orch, std::stop_token stop, Body&& body) {
  std::expected<Changed, OrchError> changed;
  {
    // Waiting for the lock can be stopped, and the refusal then comes before anything is read or
    // written. Once the lock is held, this function no longer looks at the stop token.
    auto held = orch.schedules().lock().acquire(std::move(stop));
    if (!held) return orch_refused("the automation operation was stopped");
    // The store goes first and the table follows only on success, so a refused change leaves the
    // table as it was. Both happen under one lock, so another holder of it cannot see the new
    // record in the store and the old one in the table.
    changed = store::store_guarded_txn(orch.store(), orch.project_id(), std::forward<Body>(body));
    if (!changed) return changed;
    if (changed->schedule) orch.schedules().put(*changed->schedule);
  }
  orch.events().emit(ev::Automation{changed->automation, std::nullopt});
  return changed;
}

// Runs inside the caller's transaction and returns the definition as stored, with the schedule to
// put into the table, if any. The checks on grant, revision and agents come before the webhook,
// schedule and record changes.
std::expected<std::pair<Definition, std::optional<ScheduleRecord>>, OrchError> activate_txn(
    store::StoreTxn& tx, std::string_view automation, std::string_view id, std::string_view digest,
    std::uint64_t now) {
  auto definition = QIV_TRY(stored_definition_or(tx, automation, kRunUnavailable));
  auto prepared = QIV_TRY(activation_or(tx, id, kRunUnavailable));
  Activation& activation = prepared.value;
  // The id must belong to this automation, and the digest must be that of the stored grant, so a
  // caller cannot activate a grant other than the one it names in full.
  if (activation.automation != automation || activation.digest != digest) return orch_refused(kActivationChanged);
  // Activating what is already in force succeeds without writing anything. All four conditions are
  // needed: after a pause `enabled` is false, so the same grant takes the full path below and is
  // checked again. The schedule is still loaded, so the caller puts the stored record into the
  // table once more.
  if (activation.phase == ActivationPhase::active && definition.activation == activation.id &&
      definition.active_revision == activation.revision && definition.enabled) {
    std::optional<ScheduleRecord> schedule;
    if (definition.schedule) {
      schedule = QIV_TRY(stored_record<ScheduleRecord>(tx, kScheduleKind, *definition.schedule));
      if (!schedule) return orch_refused(kRunUnavailable);
    }
    return std::pair{std::move(definition), std::move(schedule)};
  }
  // A grant fits one revision only: one prepared for revision 4 is refused once the definition is
  // at 5. A revoked grant cannot come back; a new one has to be prepared.
  if (activation.revision != definition.revision || activation.phase == ActivationPhase::revoked) {
    return orch_refused(kActivationChanged);
  }
  QIV_TRY(observed_agents_check(tx, prepared.observed,
                                [](const std::string&) { return "an agent changed after the activation preview"; }));
  const auto revision = QIV_TRY(automation_revision_check(tx, automation, definition.revision));
  QIV_TRY(schedule_record_load_checked(tx, automation, source_of(revision)));
  // The digest is computed again from the stored grant and the revision as it is now, which
  // catches a change in either that the revision number alone would not show.
  if (activation_grant_digest(activation, revision.digest) != activation.digest) {
    return orch_refused("the activation no longer matches its revision");
  }
  const bool webhook = std::holds_alternative<WebhookTrigger>(revision.draft.trigger);
  if (webhook) {
    // The webhook follows the new trigger: a webhook trigger promotes the one in this grant, while
    // any other trigger disables a webhook left from an earlier revision.
    QIV_TRY(webhook_promote(tx, activation, definition, now));
  } else if (definition.webhook) {
    QIV_TRY(webhook_disable(tx, *definition.webhook, now));
  }
  // Must be worked out before the definition is updated below, or it would always be false.
  // Resuming the same grant after a pause counts as a new binding, because `enabled` is false at
  // this point.
  const bool new_binding = !(definition.activation == activation.id && definition.enabled);
  std::optional<ScheduleRecord> schedule;
  if (std::holds_alternative<ScheduleTrigger>(revision.draft.trigger)) {
    schedule = QIV_TRY(schedule_bind(tx, revision, definition, new_binding, now));
  } else if (definition.schedule) {
    // The revision no longer uses a schedule, so the one still bound is paused. It is returned as
    // well, so that the table learns of the pause.
    schedule = QIV_TRY(schedule_pause_bound(tx, *definition.schedule, "the schedule is unavailable"));
  }
  // Set only now, since the steps above still need the old values. The phase, `enabled`, the
  // active revision and the activation id are what the early return tests, so they must change
  // together.
  activation.phase = ActivationPhase::active;
  definition.enabled = true;
  definition.active_revision = activation.revision;
  definition.activation = activation.id;
  definition.updated_ms = now;
  QIV_TRY(store_record(tx, kActivationKind, activation.id, prepared, false));
  QIV_TRY(store_record(tx, kDefinitionKind, definition.id, definition, false));
  return std::pair{std::move(definition), std::move(schedule)};
}

}  // namespace

// Stores the prepared grant if what it was based on still holds. For a webhook trigger it also
// changes `prepared`, so the caller has to use the value as it stands after the call.
std::expected<void, OrchError> prepare_activation_txn(store::StoreTxn& tx, const Revision& revision,
                                                      std::uint64_t expected, PreparedActivation& prepared,
                                                      std::uint64_t now_ms) {
  const auto definition = QIV_TRY(stored_definition_or(tx, revision.automation, "the automation is unavailable"));
  QIV_TRY(schedule_record_load_checked(tx, revision.automation, source_of(revision)));
  if (definition.revision != expected) return orch_refused("the automation changed while preparing its choices");
  QIV_TRY(observed_agents_check(tx, prepared.observed,
                                [](const std::string& name) { return name + " changed while preparing the automation"; }));
  if (std::holds_alternative<WebhookTrigger>(revision.draft.trigger)) {
    if (!definition.webhook) return orch_refused("connect this webhook before activation");
    const auto endpoint = QIV_TRY(webhook_endpoint_load(tx, *definition.webhook));
    // Being connected is not enough: the verification must still count as fresh at `now_ms`.
    if (!webhook_freshly_verified(endpoint.draft, now_ms)) {
      return orch_refused("verify this webhook connection before activation");
    }
    // The snapshot becomes part of the grant, so the digest has to be computed again after it and
    // before storing; activation recomputes the digest from the stored grant and refuses a
    // mismatch.
    prepared.value.webhook = webhook_snapshot_of(endpoint);
    prepared.value.digest = activation_grant_digest(prepared.value, revision.digest);
  }
  return store_record(tx, kActivationKind, prepared.value.id, prepared, true);
}

std::expected<PreparedActivation, OrchError> prepare_automation(Orchestrator& orch, const AuthorityServices& services,
                                                              std::string_view automation, std::uint64_t expected,
                                                              const AfterAuthority& after_authority) {
  const auto context = QIV_TRY(load_start_context(orch.store(), orch.project_id(), automation));
  // An early refusal that spares gathering the authority. It does not replace the same check
  // inside the transaction, because the automation can change in between.
  if (context.definition.revision != expected) return orch_refused("the automation changed; review its current revision");
  const Revision& revision = context.current;
  if (const auto notice = schedule_inputs_unsupported_notice(revision.draft); !notice.empty()) {
    // Only the first notice is reported, even when there are several.
    return orch_refused(notice.front().message);
  }
  auto prepared = QIV_TRY(prepare_authority(orch, services, revision));
  // An optional step between gathering the authority and the transaction; a change it makes to the
  // automation or an observed agent is caught by the checks that follow.
  if (after_authority) after_authority();
  QIV_TRY(store::store_guarded_txn(orch.store(), orch.project_id(), [&](store::StoreTxn& tx) {
    return prepare_activation_txn(tx, revision, expected, prepared, orch.now_ms());
  }));
  return prepared;
}

std::expected<Definition, OrchError> activate_automation(Orchestrator& orch, std::string_view automation,
                                                         std::string_view activation, std::string_view digest,
                                                         std::stop_token stop) {
  // Filled from inside the transaction body, because guarded_change hands back only the automation
  // id and the schedule.
  Definition result;
  QIV_TRY(guarded_change(orch, std::move(stop), [&](store::StoreTxn& tx) -> std::expected<Changed, OrchError> {
    auto [definition, schedule] = QIV_TRY(activate_txn(tx, automation, activation, digest, orch.now_ms()));
    result = std::move(definition);
    // The id is read from `result`, as `definition` has been moved from.
    return Changed{result.id, std::move(schedule)};
  }));
  return result;
}

// Keeps the activation id, the active revision and the grant's phase, so the same grant can be
// activated again while its revision is still the current one.
std::expected<Definition, OrchError> pause_automation(Orchestrator& orch, std::string_view automation,
                                                      std::stop_token stop) {
  Definition result;
  QIV_TRY(guarded_change(orch, std::move(stop), [&](store::StoreTxn& tx) -> std::expected<Changed, OrchError> {
    auto definition = QIV_TRY(stored_definition_or(tx, automation, kRunUnavailable));
    definition.enabled = false;
    definition.updated_ms = orch.now_ms();
    std::optional<ScheduleRecord> schedule;
    if (definition.schedule) schedule = QIV_TRY(schedule_pause_bound(tx, *definition.schedule, kRunUnavailable));
    QIV_TRY(store_record(tx, kDefinitionKind, definition.id, definition, false));
    result = definition;
    return Changed{definition.id, std::move(schedule)};
  }));
  return result;
}

std::expected<void, OrchError> revoke_activation(Orchestrator& orch, std::string_view id, std::string_view digest,
                                                 std::stop_token stop) {
  QIV_TRY(guarded_change(orch, std::move(stop), [&](store::StoreTxn& tx) -> std::expected<Changed, OrchError> {
    auto prepared = QIV_TRY(activation_or(tx, id, kRunUnavailable));
    if (prepared.value.digest != digest) return orch_refused("the grant changed; review it again");
    // The grant is marked and stored before the definition is looked at, so one that was prepared
    // but never activated can be revoked too.
    prepared.value.phase = ActivationPhase::revoked;
    QIV_TRY(store_record(tx, kActivationKind, prepared.value.id, prepared, false));
    auto definition = QIV_TRY(stored_definition_or(tx, prepared.value.automation, kRunUnavailable));
    Changed changed{prepared.value.automation, std::nullopt};
    // The automation runs on another grant or on none, so it keeps its state. The revocation is
    // still committed and its event emitted.
    if (definition.activation != prepared.value.id) return changed;
    const std::uint64_t now = orch.now_ms();
    // The grant in use is gone, so the automation is disabled, its schedule paused and its webhook
    // disabled in the same transaction. The definition keeps naming the revoked activation.
    definition.enabled = false;
    definition.updated_ms = now;
    if (definition.schedule) {
      changed.schedule = QIV_TRY(schedule_pause_bound(tx, *definition.schedule, kRunUnavailable));
    }
    if (definition.webhook) QIV_TRY(webhook_disable(tx, *definition.webhook, now));
    QIV_TRY(store_record(tx, kDefinitionKind, definition.id, definition, false));
    return changed;
  }));
  return {};
}

// Returns the activation the definition names, whatever its phase: after a pause it still reads as
// active, after a revocation as revoked. A caller that needs to know whether the automation runs
// must look at the definition's `enabled` as well.
std::expected<std::optional<Activation>, OrchError> current_activation(store::Store& store, std::string_view project,
                                                                       std::string_view automation) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<std::optional<Activation>, OrchError> {
    const auto definition = QIV_TRY(stored_definition_or(tx, automation, "the automation is unavailable"));
    // No activation named is a normal answer, not an error; a named one whose record is absent is
    // refused below.
    if (!definition.activation) return std::nullopt;
    auto prepared = QIV_TRY(activation_or(tx, *definition.activation, "the active permission is unavailable"));
    if (prepared.value.automation != automation) return orch_refused("the permission belongs to another automation");
    return std::move(prepared.value);
  });
}

}  // namespace qiv::orchestrate
