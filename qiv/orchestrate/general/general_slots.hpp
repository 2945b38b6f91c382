// The slot of a General turn in a conversation bound to a work item: each
// admitted message owns the slot of the conversation's next turn (kind
// "orch_work_general_turn", key "<conversation>/<turn>"), and the process
// that runs the turn names itself in the slot while it does. Each operation
// is one guarded transaction of the orchestrator's project; none takes the
// state lock or emits an event.
//
// A conversation turn calls them in this order:
//
//   auto read = QIV_TRY(general_slot_read(orch, conversation));      // its item, slot and target
//   QIV_TRY(check_general_conversation(orch, conversation, message)); // may this message go?
//   ... admission, or the receipt the slot names ...
//   auto claim = QIV_TRY(claim_general_slot(orch, submission));       // this process owns the turn
//   ... the model turn ...
//   QIV_TRY(release_general_ownership(orch, submission));
//
// Refusals are NotAllowed errors whose message is shown as it is ("the
// conversation was deleted", "this conversation has a different admitted
// message waiting to start", "this message is already starting; reopen the
// conversation" ...); store failures are Store, undecodable records Json.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/work.hpp"

namespace qiv::orchestrate {

class Orchestrator;

struct GeneralSlotRead {
  std::string work_item;
  std::optional<std::string> receipt;  // of the slot of the conversation's next turn
  std::optional<WorkTarget> target;    // of the conversation's newest submission without a parent
};

struct SlotClaim {
  bool claimed = false;        // false: the message's turn already started
  std::string admitted_text;   // when claimed
};

// The text a General turn is given for a submission: the objective; the
// context after a blank line when it is not blank; then, when it has
// inputs, a blank line, "== INPUTS ==" and one line "- art:<id> <name>
// (<kind>)" per input.
std::string admitted_message_text(const Submission& submission);

[[nodiscard]] std::expected<GeneralSlotRead, OrchError> general_slot_read(Orchestrator& orch,
                                                                          std::string_view conversation);

// Read-only: passes for a conversation without a work binding.
[[nodiscard]] std::expected<void, OrchError> check_general_conversation(Orchestrator& orch,
                                                                        std::string_view conversation,
                                                                        std::string_view message);

[[nodiscard]] std::expected<SlotClaim, OrchError> claim_general_slot(Orchestrator& orch,
                                                                     std::string_view submission);

[[nodiscard]] std::expected<void, OrchError> release_general_ownership(Orchestrator& orch,
                                                                       std::string_view submission);

}  // namespace qiv::orchestrate
