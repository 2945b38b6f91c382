// A task's retained result (`orch_work_result` under the task's id): the
// answer of its last turn, kept before the turn was added to its work
// conversation, so that a stop in between loses nothing.
//
//   recover_retained_result      turns the retained result back into the
//                                task's ending, adding the turn to the
//                                conversation unless it is there already
//                                (safe to repeat). None: nothing retained.
//                                Fails only when the record cannot be read;
//                                any later failure ends the task failed with
//                                the answer kept and a note saying why.
//   retained_result_work_scope   one guarded transaction: the task exists,
//                                the saved conversation exists, and the
//                                task's work scope (its execution scope, else
//                                the project).
//   settle_retained_work_result  deletes the retained result once the task
//                                ended done with exactly the retained answer.
//
//   auto ending = QIV_TRY(recover_retained_result(orch, task, {}));
//   if (ending) finish_task(orch, task, retained_outcome(*ending), services);
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/saved_result.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_state.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kRetainedNotePrefix = "the answer is retained but its conversation could not be saved: ";

// How a retained result ends its task: done with the answer, cancelled with
// the note "cancelled", or failed with the answer and a note.
struct RetainedEnding {
  TaskState state = TaskState::done;
  std::optional<std::string> output;
  std::optional<std::string> note;
};

// Records on the task the files its work produced; none: not recorded.
using RecordWorkOutputs = std::function<std::expected<void, OrchError>(Orchestrator&, std::string_view task)>;

[[nodiscard]] std::expected<std::optional<RetainedEnding>, OrchError> recover_retained_result(
    Orchestrator& orch, std::string_view task, const RecordWorkOutputs& record_outputs);

// The ending as a run's outcome: the note travels as the error.
RunOutcome retained_outcome(RetainedEnding ending);

// Refusals: "no task `<id>`", "the saved conversation is unavailable".
[[nodiscard]] std::expected<std::string, OrchError> retained_result_work_scope(Orchestrator& orch,
                                                                             std::string_view task,
                                                                             const SavedResult& saved);

[[nodiscard]] std::expected<void, OrchError> settle_retained_work_result(store::Store& store, std::string_view project,
                                                                       std::string_view task);

}  // namespace qiv::orchestrate
