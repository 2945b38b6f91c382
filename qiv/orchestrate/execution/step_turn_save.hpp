// The finished turn of an automation step, or of a task admitted through a
// work submission, kept before its conversation gets it: the result is stored
// once (a second save must be the same; refused when this runtime does not
// own the task's execution), so a stop between the two loses nothing and a
// new attempt never answers twice.
//
//   auto saved = saved_result_from_turn(conversation.record.id, opening.index, input, outcome);
//   QIV_TRY(automation_step_turn_save(orch, task, conversation, opening, outcome));
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qiv/core/records/turn.hpp"
#include "qiv/orchestrate/records/saved_result.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/runtime/harness/turn_loop.hpp"
#include "qiv/runtime/session/session.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// The result of the turn at `index` of the conversation: the outcome's
// answer, citations, steering, counters and end flags (a stopped turn is
// cancelled; one whose answer came from its last phase ran out).
SavedResult saved_result_from_turn(std::string_view conversation, std::uint32_t index, std::string_view input,
                                   const runtime::harness::TurnOutcome& outcome);

// The outcome rebuilt from a kept result, for saving its turn again.
runtime::harness::TurnOutcome turn_outcome_from_saved(const SavedResult& saved);

// Saves the turn's result as the task's work result (the run's output when
// the answer is not empty), then the turn into its conversation.
[[nodiscard]] std::expected<void, OrchError> automation_step_turn_save(Orchestrator& orch, std::string_view task,
                                                                       runtime::session::OpenSession& conversation,
                                                                       const Turn& opening,
                                                                       const runtime::harness::TurnOutcome& outcome);

}  // namespace qiv::orchestrate
