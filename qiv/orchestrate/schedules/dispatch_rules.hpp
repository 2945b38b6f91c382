// What the dispatcher decides for one due slot of an agent schedule, and the
// task a started run submits. Pure: the pass gathers the facts under the
// state lock, and stores and posts what these functions decide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/records/task_state.hpp"

namespace qiv::orchestrate {

inline constexpr std::uint64_t kScheduleLateMs = 900'000;
inline constexpr std::uint64_t kScheduledRunRetryDelayMs = 300'000;
inline constexpr std::uint32_t kScheduleFailureLimit = 3;

// Counters of schedules stay at their largest value once there.
void count_one(std::uint32_t& counter);

struct ScheduleLastRun {
  std::string id;
  TaskState state = TaskState::pending;
};

// The schedule's tasks as one pass sees them.
struct SlotFacts {
  std::optional<ScheduleLastRun> last;     // the task `last_task` names, when known
  std::uint32_t open = 0;                  // open tasks of the schedule
  std::optional<std::string> slot_task;    // a task already serving this slot
};

enum class SlotDecision {
  behind,   // the slot's run had started; the record catches up
  pause,    // three failed runs in a row: pause instead of run
  missed,   // late, and the schedule lets missed runs go
  start,    // start a run
  skipped,  // the previous run is still open
};

struct SlotOutcome {
  SlotDecision decision = SlotDecision::start;
  std::optional<std::string> note;  // for the schedule's report conversation
};

// Counts a finished last run once: a failure adds one, done resets; a
// cancelled run resets here (the dispatcher's and admission's rule) and is
// left alone by the end-of-task accounting.
void count_finished_run(ScheduleRecord& schedule, const ScheduleLastRun& run, bool cancelled_resets);

// Pauses the copy after repeated failed runs; the note to post.
std::string pause_after_failures(ScheduleRecord& schedule);

// Applies the first rule that holds to the schedule's copy. After behind,
// missed and skipped the next slot is set; a pause is applied with its note;
// a start leaves the record to admission.
SlotOutcome decide_slot(ScheduleRecord& schedule, const SlotFacts& facts, std::uint64_t slot_ms, std::uint64_t now_ms);

// The task a run of the slot submits: its context opens with the run line,
// and it is retried `retries` times 5 minutes apart.
TaskSpec scheduled_run_spec(const ScheduleRecord& schedule, std::uint64_t slot_ms, std::uint64_t now_ms);

inline constexpr std::uint64_t kStartRetryBaseMs = 300'000;

// Records a start that failed on the copy: the slot waits for a retry whose
// delay doubles with each failure in a row (5 minutes up to 320), and the
// third failure in a row pauses the schedule.
void record_failed_start(ScheduleRecord& schedule, std::uint64_t slot_ms, std::uint64_t now_ms, std::string error);

struct RunEndAccount {
  bool save = false;                      // the record is to be saved
  std::optional<std::string> pause_note;  // paused after the third failure in a row
};

// Accounting of a scheduled task that ended; only the schedule's last run
// counts.
RunEndAccount note_run_end(ScheduleRecord& schedule, const ScheduleLastRun& ended);

}  // namespace qiv::orchestrate
