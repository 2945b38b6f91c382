/*
 * Settles what becomes of a schedule's due slot, with the reads, the decision and the write all in
 * one guarded transaction. The schedule leads to its automation's definition and, when the slot
 * may run, on to the activation; the number of open runs helps decide. A cleared slot comes back
 * with the activation and nothing written, while a slot let go is counted, moves the schedule on
 * and is stored. The refusals worded here all come before that single write.
 */
#include "qiv/orchestrate/schedules/automation_occurrence.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/schedules/dispatch_rules.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

// The caller tells only 0, 1 and 2 or more apart, so counting can stop here without changing its
// decision.
constexpr std::uint32_t kOpenRunsCounted = 3;

std::expected<std::uint32_t, OrchError> open_runs(store::StoreTxn& tx, std::string_view schedule) {
  auto rows = QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, kRunKind)));
  std::uint32_t open = 0;
  for (const auto& row : rows) {
    auto run = QIV_TRY(read_record_as<Run>(row));
    const auto* origin = std::get_if<ScheduleOrigin>(&run.origin);
    const bool ours = origin != nullptr && origin->schedule == schedule;
    // A run waiting for approval still counts as open and holds back later slots as a running one
    // does.
    const bool running = run.phase == RunPhase::pending || run.phase == RunPhase::running ||
                         run.phase == RunPhase::waiting_approval;
    if (ours && running && ++open == kOpenRunsCounted) break;
  }
  return open;
}

}  // namespace

std::expected<AutomationOccurrence, OrchError> schedule_automation_occurrence_txn(store::Store& store,
                                                                                  std::string_view project,
                                                                                  std::string_view id,
                                                                                  std::uint64_t now_ms) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<AutomationOccurrence, OrchError> {
    auto found = QIV_TRY(stored_record<ScheduleRecord>(tx, kScheduleKind, id));
    if (!found) return std::unexpected(orch_refusal("the schedule is unavailable"));
    AutomationOccurrence occurrence{std::move(*found), std::nullopt};
    // A reference into the result, so the changes made below are also what the caller gets back.
    ScheduleRecord& schedule = occurrence.schedule;
    if (!schedule.target) return std::unexpected(orch_refusal("this schedule does not target an automation"));
    auto definition = QIV_TRY(stored_record<Definition>(tx, kDefinitionKind, *schedule.target));
    if (!definition) return std::unexpected(orch_refusal("the automation is unavailable"));
    const bool due = !schedule.paused && schedule.next_ms && *schedule.next_ms <= now_ms &&
                     (!schedule.admission_retry_ms || *schedule.admission_retry_ms <= now_ms);
    if (!due || !definition->enabled) return occurrence;

    const std::uint32_t open = QIV_TRY(open_runs(tx, schedule.id));
    const std::uint64_t slot = *schedule.next_ms;
    // A slot at exactly target_since_ms counts as before the target, and is skipped rather than
    // missed even when late.
    const bool before_target = schedule.target_since_ms >= slot;
    const bool late_skip = !before_target && now_ms > slot && now_ms - slot > kScheduleLateMs &&
                           schedule.if_missed == IfMissed::skip;
    // With no open run the slot may run, with one it needs overlap, and with two it is let go
    // regardless.
    if (!before_target && open < 2 && !late_skip && (open == 0 || schedule.overlap)) {
      if (!definition->activation) return std::unexpected(orch_refusal("the automation has no activation"));
      // Stored as prepared: the grant with the agents it observed.
      auto activation = QIV_TRY(stored_record<PreparedActivation>(tx, kActivationKind, *definition->activation));
      if (!activation) return std::unexpected(orch_refusal("the activation is unavailable"));
      if (activation->value.phase != ActivationPhase::active || !definition->active_revision ||
          *definition->active_revision != activation->value.revision) {
        return std::unexpected(orch_refusal("the automation activation changed"));
      }
      occurrence.activation = std::move(*activation);
      return occurrence;
    }
    count_one(late_skip ? schedule.missed : schedule.skipped);
    // Passes the later of the two times, since slots up to target_since_ms would only be let go
    // again.
    schedule.advance_next(slot, std::max(now_ms, schedule.target_since_ms));
    // Tested before the increment, which would otherwise wrap the version to 0.
    if (schedule.version == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(orch_refusal("the schedule version limit was reached"));
    }
    schedule.version += 1;
    QIV_TRY(store_record(tx, kScheduleKind, schedule.id, schedule, false));
    return occurrence;
  });
}

}  // namespace qiv::orchestrate
