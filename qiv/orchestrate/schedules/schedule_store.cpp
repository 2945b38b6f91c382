/*
 * Reads and changes stored schedules, with each public function running its whole read, check and
 * write in one guarded transaction for the project. Refusals are returned before the record is
 * written or deleted. Changes to an existing record go through write_next_version, so the version
 * rises by one with each and a save from an older copy can be told apart. These functions touch
 * the store only: the caller has to bring the orchestrator's memory in line with the record they
 * return.
 */
#include "qiv/orchestrate/schedules/schedule_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "qiv/core/records/uuid.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/orchestrate/schedules/plain_text.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

// Bounds the search for a free id in store_create_schedule_tx, so it ends with a refusal instead
// of looping on.
constexpr int kIdDraws = 16;

using Tx = store::StoreTxn;

template <typename T>
using Result = std::expected<T, OrchError>;

// A missing record is an empty optional, not an error; read_or turns it into one where the
// schedule must exist.
Result<std::optional<ScheduleRecord>> read(Tx& tx, std::string_view id) {
  return stored_record<ScheduleRecord>(tx, kScheduleKind, id);
}

Result<ScheduleRecord> read_or(Tx& tx, std::string_view id, const OrchError& missing) {
  auto schedule = QIV_TRY(read(tx, id));
  if (!schedule) return std::unexpected(missing);
  return std::move(*schedule);
}

// A schedule with a target belongs to an automation. Changing it directly would let the two drift
// apart, so the message sends the caller there.
Result<void> refuse_targeted(const ScheduleRecord& schedule, std::string_view message) {
  if (schedule.target) return std::unexpected(orch_refusal(std::string(message)));
  return {};
}

// Stores the record one version above `stored_version`.
Result<ScheduleRecord> write_next_version(Tx& tx, ScheduleRecord schedule, std::uint64_t stored_version) {
  // One more would wrap to 0, and versions could then no longer tell a newer record from an older
  // one.
  if (stored_version == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(orch_refusal("the schedule version limit was reached"));
  }
  schedule.version = stored_version + 1;
  QIV_TRY(store_record(tx, kScheduleKind, schedule.id, schedule, false));
  return schedule;
}

template <typename F>
auto in_txn(store::Store& store, std::string_view project, F&& body) {
  return store::store_guarded_txn(store, project, std::forward<F>(body));
}

}  // namespace

Result<std::optional<ScheduleRecord>> find_schedule_record(store::Store& store, std::string_view project,
                                                           std::string_view id) {
  return in_txn(store, project, [&](Tx& tx) { return read(tx, id); });
}

// Tells a repeated manual trigger from a misused key. An unknown key gives an empty optional; the
// same key with the same schedule and request gives the stored receipt; the same key with another
// schedule or request is refused.
Result<std::optional<ScheduleRunReceipt>> store_find_schedule_manual_receipt_tx(store::Store& store,
                                                                                std::string_view project,
                                                                                std::string_view key,
                                                                                std::string_view schedule,
                                                                                std::string_view request) {
  return in_txn(store, project, [&](Tx& tx) -> Result<std::optional<ScheduleRunReceipt>> {
    auto receipt = QIV_TRY(stored_record<ScheduleRunReceipt>(tx, kScheduleRunReceiptKind, key));
    if (!receipt) return std::nullopt;
    if (receipt->schedule != schedule || receipt->request != request) {
      return std::unexpected(orch_refusal("the manual trigger key names another execution"));
    }
    return receipt;
  });
}

Result<ScheduleRecord> store_pause_schedule_tx(store::Store& store, std::string_view project, std::string_view id,
                                               const OrchError& not_found) {
  return in_txn(store, project, [&](Tx& tx) -> Result<ScheduleRecord> {
    auto schedule = QIV_TRY(read_or(tx, id, not_found));
    QIV_TRY(refuse_targeted(schedule, "edit this schedule through its automation"));
    schedule.paused = true;
    // A paused schedule has no next run and no slot waiting for admission, so resuming it has to
    // work out a new time.
    schedule.next_ms.reset();
    schedule.admission_slot_ms.reset();
    // Taken before the call, since the record is moved in the same argument list and the order in
    // which arguments are evaluated is not fixed.
    const auto version = schedule.version;
    return write_next_version(tx, std::move(schedule), version);
  });
}

// Clears the pause and all failure counts, then finds a next run. The record is a local copy, so
// when no run can be found the refusal leaves the stored one paused as it was.
Result<ScheduleRecord> store_resume_schedule_tx(store::Store& store, std::string_view project, std::string_view id,
                                                const OrchError& not_found, std::uint64_t now_ms) {
  return in_txn(store, project, [&](Tx& tx) -> Result<ScheduleRecord> {
    auto schedule = QIV_TRY(read_or(tx, id, not_found));
    QIV_TRY(refuse_targeted(schedule, "edit this schedule through its automation"));
    schedule.paused = false;
    schedule.failures = 0;
    schedule.admission_failures = 0;
    schedule.admission_error.reset();
    schedule.admission_retry_ms.reset();
    // Takes the waiting slot and empties the field in one step. A slot that was still to be
    // admitted becomes the next run, even if its time is past, instead of being skipped.
    const auto pending_slot = std::exchange(schedule.admission_slot_ms, std::nullopt);
    std::optional<std::uint64_t> next = pending_slot;
    if (!next) {
      // Searches from the later of now and the last run. With a last run at 2000 and a clock at
      // 1000 it starts at 2000, so a clock set back does not lead to times already covered.
      const std::uint64_t from = schedule.last_ms && *schedule.last_ms > now_ms ? *schedule.last_ms : now_ms;
      next = schedule_next_run_ms(schedule.when, from);
    }
    // Reached for a schedule with no time left, such as a single date gone by.
    if (!next) {
      return std::unexpected(orch_refusal(fmt::format("{} has passed; change its time to run it again", schedule.says)));
    }
    schedule.next_ms = next;
    const auto version = schedule.version;
    return write_next_version(tx, std::move(schedule), version);
  });
}

// Applies only the fields that the change holds and leaves the others. Even a change with no
// fields writes the record and raises its version.
Result<ScheduleRecord> store_edit_schedule_tx(store::Store& store, std::string_view project, std::string_view id,
                                              const OrchError& not_found, const ScheduleChange& change,
                                              std::uint64_t now_ms) {
  return in_txn(store, project, [&](Tx& tx) -> Result<ScheduleRecord> {
    auto schedule = QIV_TRY(read_or(tx, id, not_found));
    QIV_TRY(refuse_targeted(schedule, "edit this schedule through its automation"));
    if (change.objective) {
      const std::string objective(plain::trim(*change.objective));
      if (objective.empty()) return std::unexpected(orch_refusal("a task needs an objective"));
      schedule.task.objective = objective;
    }
    // Unlike the objective, the context may be empty after trimming, which is how it is cleared.
    if (change.context) schedule.task.context = std::string(plain::trim(*change.context));
    if (change.when) {
      When when = *change.when;
      // A new time without a zone keeps the schedule's zone, so moving 09:00 to 10:00 in New York
      // stays in New York. The computer's zone is used only when the schedule has none. A time
      // given by every_minutes gets no zone.
      if (!when.tz && !when.every_minutes) when.tz = schedule.when.tz ? schedule.when.tz : computer_zone_name();
      const std::string says = schedule_describe(when);
      // Tested on the local value before the schedule is touched, and also for a paused schedule,
      // so a time already gone by is never stored by an edit.
      if (!schedule_next_run_ms(when, now_ms)) {
        return std::unexpected(orch_refusal(fmt::format("{} has passed; give a time still to come", says)));
      }
      schedule.says = says;
      schedule.when = std::move(when);
      // The waiting slot and its errors belong to the old time; kept, the slot could still be used
      // as the next run on resuming.
      schedule.admission_slot_ms.reset();
      schedule.admission_error.reset();
      schedule.admission_retry_ms.reset();
      schedule.admission_failures = 0;
      // A paused schedule gets its next run when it is resumed.
      if (!schedule.paused) schedule.next_ms = schedule_next_run_ms(schedule.when, now_ms);
    }
    if (change.if_missed) schedule.if_missed = *change.if_missed;
    if (change.overlap) schedule.overlap = *change.overlap;
    // More than five is lowered without an error: 9 becomes 5.
    if (change.retries) schedule.retries = std::min<std::uint32_t>(*change.retries, 5);
    const auto version = schedule.version;
    return write_next_version(tx, std::move(schedule), version);
  });
}

// Tries the id the record came with first, then up to 15 new ones. The returned record may
// therefore have another id than the one passed in, and callers must use the returned one.
Result<ScheduleRecord> store_create_schedule_tx(store::Store& store, std::string_view project,
                                                ScheduleRecord schedule) {
  return in_txn(store, project, [&](Tx& tx) -> Result<ScheduleRecord> {
    for (int draw = 0; draw < kIdDraws; ++draw) {
      auto existing = store::store_tx_record_get_scoped(tx, kScheduleKind, schedule.id);
      // An id is also taken when the scoped read is denied: there is a record that this project
      // may not see, and writing to it must not be tried. Other store errors end the search.
      const bool taken = existing ? existing->has_value() : existing.error().kind == store::StoreErrorKind::PermissionDenied;
      if (!existing && !taken) return std::unexpected(orch_store_error(std::move(existing).error()));
      if (!taken) {
        QIV_TRY(store_record(tx, kScheduleKind, schedule.id, schedule, true));
        return schedule;
      }
      // Eight characters of a UUID after "s-", as in s-1a2b3c4d. So short an id can collide, which
      // is why the loop checks each one.
      schedule.id = "s-" + new_uuid_v4().substr(0, 8);
    }
    return std::unexpected(orch_refusal("no free schedule id was found"));
  });
}

Result<ScheduleRecord> store_update_schedule_tx(store::Store& store, std::string_view project,
                                                ScheduleRecord schedule) {
  return in_txn(store, project, [&](Tx& tx) -> Result<ScheduleRecord> {
    auto stored = QIV_TRY(read_or(tx, schedule.id, orch_refusal("the schedule is unavailable")));
    // Saves only over the record the caller started from. If two callers both read version 4, the
    // first save writes version 5 and the second, still at 4, is refused and must reload. The
    // target must match too, so a save cannot move a schedule to or from an automation.
    if (stored.version != schedule.version || stored.target != schedule.target) {
      return std::unexpected(orch_refusal("the schedule changed; reload before saving"));
    }
    return write_next_version(tx, std::move(schedule), stored.version);
  });
}

// Returns the record as it was before deletion, so the caller can still act on its last task. An
// id that is not there gives an empty optional, which makes a second removal harmless.
Result<std::optional<ScheduleRecord>> store_remove_schedule_tx(store::Store& store, std::string_view project,
                                                               std::string_view id) {
  return in_txn(store, project, [&](Tx& tx) -> Result<std::optional<ScheduleRecord>> {
    auto schedule = QIV_TRY(read(tx, id));
    if (!schedule) return std::nullopt;
    QIV_TRY(refuse_targeted(*schedule, "stop this schedule through its automation"));
    QIV_TRY(orch_store(store::store_tx_record_delete_scoped(tx, kScheduleKind, id)));
    return schedule;
  });
}

// Does not refuse a schedule with a target, as store_remove_schedule_tx does. The caller states
// the target and version it saw instead, so a schedule edited since then is kept.
Result<void> store_remove_finished_schedule_tx(store::Store& store, std::string_view project, std::string_view id,
                                               const std::optional<std::string>& expected_target,
                                               std::uint64_t expected_version) {
  return in_txn(store, project, [&](Tx& tx) -> Result<void> {
    auto schedule = QIV_TRY(read_or(tx, id, orch_refusal("the schedule is unavailable")));
    if (schedule.version != expected_version || schedule.target != expected_target) {
      return std::unexpected(orch_refusal("the schedule changed before cleanup"));
    }
    QIV_TRY(orch_store(store::store_tx_record_delete_scoped(tx, kScheduleKind, id)));
    return {};
  });
}

// Reads the record afresh by id and ignores the rest of the copy passed in. If it has been removed
// meanwhile, the caller gets kScheduleRemovedError as the message.
Result<ScheduleRecord> reload_admitted_schedule(store::Store& store, std::string_view project,
                                                const ScheduleRecord& schedule) {
  return in_txn(store, project, [&](Tx& tx) -> Result<ScheduleRecord> {
    return read_or(tx, schedule.id, orch_refusal(std::string(kScheduleRemovedError)));
  });
}

}  // namespace qiv::orchestrate
