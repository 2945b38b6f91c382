// The run of a ready task: the one job the dispatcher starts per task.
//
//   1. a retained result answers the task without running it (a read that
//      fails ends it failed: "could not read the retained result: ...");
//      else the calls a stop left open are closed and the task runs;
//   2. when the outcome ends the task, what an agent program wrote is kept
//      (program_work.hpp) and its folder gate released;
//   3. the model lane of the task's work submission is closed, under
//      "<project>/work/<conversation when continuing a parent, else the work
//      item>/<agent>";
//   4. the task's end is recorded (finish_task);
//   5. the retained result is deleted once the task ended done with exactly
//      its answer.
// Nothing here fails the job: failures become the outcome or are logged.
// True when the task ended: its turn tools are then owed their release.
//
//   if (run_ready_task(orch, task_id, run_services, ready_services)) ...   // blocking
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/execution/retained_result.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

class Orchestrator;
class ProgramWork;

inline constexpr std::string_view kRetainedReadFailed = "could not read the retained result: ";

// Marks the task's calls a stop left running as interrupted.
using CloseInterruptedCalls = std::function<std::expected<void, OrchError>(Orchestrator&, std::string_view task)>;

// What the job needs besides running and finishing tasks; an empty part is
// a step with nothing to do.
struct ReadyTaskServices {
  RecordWorkOutputs record_outputs;
  CloseInterruptedCalls close_interrupted_calls;
  std::shared_ptr<ProgramWork> programs;
};

bool run_ready_task(Orchestrator& orch, std::string_view task, const TaskRunServices& run,
                    const ReadyTaskServices& ready);

// The task's work submission; none when it names none. Refusals: "the work
// submission is missing", "the work submission does not match this task".
[[nodiscard]] std::expected<std::optional<Submission>, OrchError> store_load_work_submission(Orchestrator& orch,
                                                                                           const TaskRecord& task);

// "<project>/work/<id>/<owner>".
std::string work_lane_key(std::string_view project, const WorkReceipt& receipt, std::string_view owner);

// Admitted work runs only on the model its admission recorded.
inline constexpr std::string_view kAdmittedModelUnavailable = "the admitted model selection is unavailable";

}  // namespace qiv::orchestrate
