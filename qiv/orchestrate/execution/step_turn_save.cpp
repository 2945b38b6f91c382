/*
 * Turns a finished turn into a SavedResult and back, and stores it in two steps: first as the
 * task's work result, then in the conversation. The two copying functions mirror each other, so a
 * field added to one needs its line in the other.
 */
#include "qiv/orchestrate/execution/step_turn_save.hpp"

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/state/task_store_tx.hpp"
#include "qiv/orchestrate/execution/turn_conversation.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

SavedResult saved_result_from_turn(std::string_view conversation, std::uint32_t index, std::string_view input,
                                   const runtime::harness::TurnOutcome& outcome) {
  SavedResult saved;
  saved.conversation = std::string(conversation);
  saved.index = index;
  saved.input = std::string(input);
  saved.answer = outcome.answer;
  saved.cited = outcome.cited;
  saved.metrics = outcome.metrics;
  saved.steps = outcome.steps;
  saved.trivial = outcome.trivial;
  // Two flags change name here, stopped to cancelled and forced to ran_out; the way back must undo
  // exactly this.
  saved.cancelled = outcome.stopped;
  saved.interrupted = outcome.interrupted;
  saved.steered = outcome.steered;
  saved.ran_out = outcome.forced;
  return saved;
}

// The conversation, index and input have no place in an outcome, so a caller saving the turn again
// takes them from the saved result.
runtime::harness::TurnOutcome turn_outcome_from_saved(const SavedResult& saved) {
  runtime::harness::TurnOutcome outcome;
  outcome.answer = saved.answer;
  outcome.cited = saved.cited;
  outcome.steered = saved.steered;
  outcome.metrics = saved.metrics;
  outcome.steps = saved.steps;
  outcome.trivial = saved.trivial;
  outcome.stopped = saved.cancelled;
  outcome.interrupted = saved.interrupted;
  outcome.forced = saved.ran_out;
  return outcome;
}

std::expected<void, OrchError> automation_step_turn_save(Orchestrator& orch, std::string_view task,
                                                         runtime::session::OpenSession& conversation,
                                                         const Turn& opening,
                                                         const runtime::harness::TurnOutcome& outcome) {
  SavedResult result = saved_result_from_turn(conversation.record.id, opening.index, opening.input, outcome);
  // Written out before result is moved away below; a failure here returns with nothing stored.
  auto json = rec::try_write_value(result);
  if (!json) return std::unexpected(orch_json_error(json.error().message));
  QIV_TRY(store_save_work_result_tx(orch, WorkResultSave{std::string(task), std::move(result), std::move(*json),
                                                         outcome.answer}));
  // Reached only once the work result is stored, which stays when this save fails.
  if (auto saved = session_save_turn_result(orch.store(), conversation, opening, outcome); !saved) {
    return std::unexpected(orch_runtime_error(saved.error()));
  }
  return {};
}

}  // namespace qiv::orchestrate
