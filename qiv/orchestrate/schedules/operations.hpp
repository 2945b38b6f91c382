// The orchestrator's operations on one schedule: pause, resume, edit and
// discard. Each takes the schedule lock, then the state lock, runs its store
// transaction, and only on commit copies the record into the state and emits
// its event. A stop while waiting for the schedule lock ends the operation
// with nothing changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// "no schedule `{id}`; the schedules are {ids}" (in the state's order), or
// "...; nothing is scheduled".
OrchError schedule_not_found_error(Orchestrator& orch, std::string_view id);

[[nodiscard]] std::expected<ScheduleRecord, OrchError> schedule_pause(Orchestrator& orch, std::string_view id,
                                                                      std::stop_token stop = {});
[[nodiscard]] std::expected<ScheduleRecord, OrchError> schedule_resume(Orchestrator& orch, std::string_view id,
                                                                       std::stop_token stop = {});
// A change of timing is checked first; its refusal comes back unchanged.
[[nodiscard]] std::expected<ScheduleRecord, OrchError> schedule_edit(Orchestrator& orch, std::string_view id,
                                                                     ScheduleChange change, std::stop_token stop = {});
// Removes the schedule; none when the store holds no such schedule. The
// caller holds the schedule lock.
[[nodiscard]] std::expected<std::optional<ScheduleRecord>, OrchError> schedule_discard(Orchestrator& orch,
                                                                                        std::string_view id);

// Stops a schedule: discards it under the schedule lock, or names the
// unknown id. Ending a retry its last run waits for is the caller's.
[[nodiscard]] std::expected<ScheduleRecord, OrchError> unschedule(Orchestrator& orch, std::string_view id,
                                                                  std::stop_token stop = {});

// Copies of the schedule's tasks, newest first (equal times: the greater id
// first), at most `limit`.
std::vector<TaskRecord> schedule_runs(Orchestrator& orch, std::string_view id, std::size_t limit);

// Open tasks of the schedule.
std::uint32_t schedule_open_runs(Orchestrator& orch, std::string_view id);

// Copies of the project's schedules: those with a next run first, soonest
// first, then the others; equal ones by creation time.
std::vector<ScheduleRecord> schedules_list(Orchestrator& orch);

// What a creator may set beside the timing; absent members keep the
// defaults (runs missed while off run once, no overlap, 2 retries).
struct ScheduleOptions {
  std::optional<IfMissed> if_missed;
  std::optional<bool> overlap;
  std::optional<std::uint32_t> retries;  // capped at 5
};

// Makes an agent schedule: the timing checked, the agent alive, an
// objective and no pictures, a run still to come; stored under the schedule
// lock, entered and announced with `scheduled`.
[[nodiscard]] std::expected<ScheduleRecord, OrchError> schedule_create(Orchestrator& orch, std::string agent,
                                                                       TaskSpec task, const When& when,
                                                                       const ScheduleOptions& options = {},
                                                                       std::stop_token stop = {});

// Records that the schedule's agent was made for it; an unknown id does
// nothing.
void schedule_mark_own_agent(Orchestrator& orch, std::string_view id, std::stop_token stop = {});

// Stops the schedule's last run, with the tasks below it, when that run
// waits for a retry; a run that is actually running is left alone.
void schedule_cancel_retry(Orchestrator& orch, const ScheduleRecord& schedule);

inline constexpr std::size_t kKeptScheduleRuns = 50;

// Forgets all but the 50 newest finished runs of the schedule. Runs that
// belong to a work item, have sub-tasks or carry a hand-off key are kept.
void prune_schedule_tasks(Orchestrator& orch, std::string_view id);

}  // namespace qiv::orchestrate
