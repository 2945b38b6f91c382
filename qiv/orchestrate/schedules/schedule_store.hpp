// The guarded store transactions of schedules. Each reads the stored record
// again inside its transaction and raises `version` by one with every change,
// so racing operations settle in the store. None touches the orchestrator's
// memory or emits an event: the callers do both once a transaction succeeded.
//
// Creation only inserts (a taken id draws a new one) and saving only updates
// (an absent record is "the schedule is unavailable"), so a schedule that was
// stopped meanwhile is never written back to fire again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/schedule_run_receipt.hpp"
#include "qiv/orchestrate/records/schedule_timing.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

// An edit; an absent member leaves the stored value.
struct ScheduleChange {
  std::optional<std::string> objective;  // trimmed, must not be empty
  std::optional<std::string> context;    // trimmed
  std::optional<When> when;              // already checked
  std::optional<std::uint32_t> retries;  // capped at 5
  std::optional<IfMissed> if_missed;
  std::optional<bool> overlap;
};

// None when the store holds no such schedule.
[[nodiscard]] std::expected<std::optional<ScheduleRecord>, OrchError> find_schedule_record(store::Store& store,
                                                                                         std::string_view project,
                                                                                         std::string_view id);

// The receipt of an earlier run under the same request; it must name this
// schedule and request.
[[nodiscard]] std::expected<std::optional<ScheduleRunReceipt>, OrchError> store_find_schedule_manual_receipt_tx(
    store::Store& store, std::string_view project, std::string_view key, std::string_view schedule,
    std::string_view request);

[[nodiscard]] std::expected<ScheduleRecord, OrchError> store_pause_schedule_tx(store::Store& store,
                                                                               std::string_view project,
                                                                               std::string_view id,
                                                                               const OrchError& not_found);

[[nodiscard]] std::expected<ScheduleRecord, OrchError> store_resume_schedule_tx(store::Store& store,
                                                                                std::string_view project,
                                                                                std::string_view id,
                                                                                const OrchError& not_found,
                                                                                std::uint64_t now_ms);

[[nodiscard]] std::expected<ScheduleRecord, OrchError> store_edit_schedule_tx(
    store::Store& store, std::string_view project, std::string_view id, const OrchError& not_found,
    const ScheduleChange& change, std::uint64_t now_ms);

// Stores a new schedule under its id, or under a newly drawn one when that id
// is taken; the result is the record as stored.
[[nodiscard]] std::expected<ScheduleRecord, OrchError> store_create_schedule_tx(store::Store& store,
                                                                                std::string_view project,
                                                                                ScheduleRecord schedule);

// Saves a whole record over the stored one of the same version and target.
[[nodiscard]] std::expected<ScheduleRecord, OrchError> store_update_schedule_tx(store::Store& store,
                                                                                std::string_view project,
                                                                                ScheduleRecord schedule);

[[nodiscard]] std::expected<std::optional<ScheduleRecord>, OrchError> store_remove_schedule_tx(
    store::Store& store, std::string_view project, std::string_view id);

// Deletes only when nobody changed the schedule since the caller decided to.
[[nodiscard]] std::expected<void, OrchError> store_remove_finished_schedule_tx(
    store::Store& store, std::string_view project, std::string_view id,
    const std::optional<std::string>& expected_target, std::uint64_t expected_version);

inline constexpr std::string_view kScheduleRemovedError = "the schedule was removed after admission";

// The stored form of an admitted schedule, read again once its run is in.
[[nodiscard]] std::expected<ScheduleRecord, OrchError> reload_admitted_schedule(store::Store& store,
                                                                               std::string_view project,
                                                                               const ScheduleRecord& schedule);

}  // namespace qiv::orchestrate
