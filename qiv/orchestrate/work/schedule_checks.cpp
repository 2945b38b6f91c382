/*
 * Reads stored schedules within the caller's transaction, either to compare one with what a
 * revision recorded or to hand it over for execution. Both entry points go through stored_schedule
 * and turn a missing row into their own refusal.
 */
#include "qiv/orchestrate/work/schedule_checks.hpp"

#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

// The stored schedule, or none when there is no row.
std::expected<std::optional<ScheduleRecord>, OrchError> stored_schedule(store::StoreTxn& tx, std::string_view id) {
  const auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kScheduleKind, id)));
  // A missing row is a success without a value, which keeps it apart from a store or reading
  // error.
  if (!value) return std::nullopt;
  return QIV_TRY(orch_read(ScheduleRecord::from_value(*value)));
}

}  // namespace

std::expected<void, OrchError> schedule_record_load_checked(store::StoreTxn& tx, std::string_view automation_id,
                                                            const std::optional<SourceSchedule>& source) {
  if (!source) return {};
  const auto schedule = QIV_TRY(stored_schedule(tx, source->id));
  if (!schedule) return std::unexpected(orch_refusal("the original schedule is unavailable"));
  // A target decides alone: a bound schedule passes for its own automation even if its digest
  // differs, and fails for another even if the digest matches.
  const bool same =
      schedule->target ? *schedule->target == automation_id : schedule_definition_digest(*schedule) == source->digest;
  if (!same) return std::unexpected(orch_refusal("the original schedule changed; review it before activation"));
  return {};
}

std::expected<ScheduleRecord, OrchError> schedule_load_for_execution(store::StoreTxn& tx,
                                                                     std::string_view schedule_id) {
  auto schedule = QIV_TRY(stored_schedule(tx, schedule_id));
  if (!schedule) return std::unexpected(orch_refusal(std::string(kRunUnavailable)));
  return std::move(*schedule);
}

}  // namespace qiv::orchestrate
