// Guarded store transactions over one stored task: claiming it for this
// runtime process before it runs, reading it with its automation run, and
// saving the result of an automation step's turn once. Each runs as one
// guarded transaction scoped to the orchestrator's project and leaves the
// in-memory state to its caller.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/saved_result.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kWorkExecutionStopped = "work execution stopped; reconnect to resume the saved task";
inline constexpr std::string_view kWaitStopped = "the wait was stopped";
inline constexpr std::string_view kNotResultOwner = "this runtime does not own the work result";
inline constexpr std::string_view kOtherSavedResult = "this task already has another saved result";

struct ClaimedTask {
  TaskRecord task;  // as stored after the transaction
  bool claimed = false;
};

// Takes the stored task for this runtime and process unless its recorded
// process still runs, or it is done, or it is failed or cancelled with no
// saved work result; a failed or cancelled task with one is queued again.
// "no task `<id>`" when it is not stored.
[[nodiscard]] std::expected<ClaimedTask, OrchError> store_claim_task_tx(Orchestrator& orch, std::string_view task);

// The automation run ("the automation execution is unavailable") and the
// task ("no task `<id>`"), read together: what a step's task's turn is
// offered comes from the run.
[[nodiscard]] std::expected<std::pair<Run, TaskRecord>, OrchError> store_read_run_and_task_tx(Orchestrator& orch,
                                                                                             std::string_view run,
                                                                                             std::string_view task);

struct WorkResultSave {
  std::string task;
  SavedResult result;
  Json result_json;    // the result's written form, stored as it is
  std::string answer;  // becomes the run's output when a step of the run names the task
};

// Stores the result unless an equal one is stored already (numbers compare
// by kind: 1 and 1.0 differ), then hands a non-empty answer to the task's
// automation run as its output.
[[nodiscard]] std::expected<void, OrchError> store_save_work_result_tx(Orchestrator& orch, const WorkResultSave& save);

}  // namespace qiv::orchestrate
