/*
 * Turns a schedule's task policies into those of an automation revision, in two stages around the
 * save. The first reads the schedule and builds the policies outside the save's transaction; the
 * second runs inside it and refuses if the schedule moved on in between. The version read in the
 * first stage ties the two together. Only the definition object passed in is changed, so storing
 * it is left to the caller.
 */
#include "qiv/orchestrate/automation/adoption.hpp"

#include <limits>
#include <utility>

#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

// Refuses schedules that already have a target or share a board item, and those whose result
// conversation is not found in this project.
std::expected<ScheduleRecord, OrchError> legacy_schedule_read(store::StoreTxn& tx, std::string_view id) {
  auto schedule = QIV_TRY(stored_record<ScheduleRecord>(tx, kScheduleKind, id));
  if (!schedule) return orch_refused("the schedule is unavailable");
  if (schedule->target) return orch_refused("this schedule already runs an automation");
  if (schedule->task.item) return orch_refused("this schedule shares a board item; use its existing controls to preserve that grouping");
  if (schedule->task.report_to) {
    if (!QIV_TRY(orch_store(store::store_tx_session_get_scoped(tx, *schedule->task.report_to)))) {
      return orch_refused("the result conversation is unavailable in this project");
    }
  }
  return std::move(*schedule);
}

}  // namespace

std::expected<PreparedAdoption, OrchError> legacy_policies_from_schedule(store::Store& store, std::string_view project,
                                                                       const LegacyAdoption& adoption) {
  ScheduleRecord schedule = QIV_TRY(store::store_guarded_txn(
      store, project, [&](store::StoreTxn& tx) { return legacy_schedule_read(tx, adoption.schedule); }));
  const std::string digest = schedule_definition_digest(schedule);
  // A given digest decides alone: a schedule reviewed at version 4 and now at 5 passes if its
  // digest is the same. Without one, the version must match exactly.
  const bool reviewed = adoption.config ? *adoption.config == digest : schedule.version == adoption.expected;
  if (!reviewed) return orch_refused("the schedule changed; review it before saving");

  LegacyPolicies policies;
  for (const auto& binding : schedule.task.rules) {
    auto set = QIV_TRY(store_load_rule_set(store, binding.ruleset, binding.version));
    if (!set) return orch_refused("the rule set " + binding.ruleset + " is unavailable");
    // Records the name and version of the set that was loaded, so the revision keeps what was
    // found now.
    policies.rules.push_back(RuleBinding{set->name, set->version, binding.scope});
  }
  policies.schedule = schedule.id;
  policies.source_version = schedule.version;
  policies.source_digest = digest;
  policies.step = std::string(kLegacyWorkStep);
  policies.after = schedule.task.after;
  policies.budget = schedule.task.budget;
  policies.work = schedule.task.work;
  policies.report_to = schedule.task.report_to;
  // Retries exclude the first try, so 2 retries make 3 attempts. The largest value is kept as it
  // is, since adding one would wrap to 0.
  policies.max_attempts = schedule.retries == std::numeric_limits<std::uint32_t>::max() ? schedule.retries
                                                                                         : schedule.retries + 1;
  policies.retry_delay_ms = kLegacyRetryDelayMs;
  return PreparedAdoption{std::move(policies), std::move(schedule)};
}

std::expected<void, OrchError> adoption_check_txn(store::StoreTxn& tx, const PreparedAdoption& adoption,
                                                Definition& definition, bool automation_given) {
  const std::string& id = adoption.policies.schedule;
  auto schedule = QIV_TRY(stored_record<ScheduleRecord>(tx, kScheduleKind, id));
  if (!schedule) return orch_refused("the schedule is unavailable");
  // The version must be the one read earlier, even if a digest was what passed the review. An
  // existing automation must already name this schedule; a new one has none to name yet.
  bool free = schedule->version == adoption.schedule.version && !schedule->target && !definition.active_revision &&
              (!automation_given || definition.schedule == id);
  if (free) {
    // Another definition naming the schedule blocks the adoption; the automation's own record does
    // not. A record without an id counts as another's.
    for (const auto& other : QIV_TRY(orch_store(store::store_tx_records_by_field(tx, kDefinitionKind, "schedule", id)))) {
      if (!other.contains("id") || other["id"] != definition.id) free = false;
    }
  }
  if (!free) return orch_refused("the schedule changed or already has an automation; reload before saving");
  definition.schedule = id;
  return {};
}

}  // namespace qiv::orchestrate
