// The conversation an agent's turn runs in: whether a conversation may carry
// the agent's turn, a fresh one for an agent that has none, and whether the
// project has other conversations worth recalling.
//
//   QIV_TRY(session_of_agent_conversation(store, agent, thread));
//   SessionRecord fresh = QIV_TRY(session_insert_new(store, agent.scope));
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/runtime/harness/turn_loop.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

// A conversation carries the agent's turns when it is stored, belongs to the
// agent's scope and is none of a work item's, an execution's or one an
// execution manages. Refusals: "<name> runs on an agent program, one
// conversation" (before the store is read), "that conversation is not one of
// <name>'s"; a store failure or a record that does not read.
[[nodiscard]] std::expected<void, OrchError> session_of_agent_conversation(store::Store& store,
                                                                         const AgentRecord& agent,
                                                                         std::string_view conversation);

// A new stored conversation of the project: a fresh id, no title, no model,
// the default carry policy.
[[nodiscard]] std::expected<SessionRecord, OrchError> session_insert_new(store::Store& store, std::string project);

// Whether another conversation of the project (not a work item's, an
// execution's or one an execution manages) has a counted turn. Records that
// do not read are skipped with a warning.
[[nodiscard]] std::expected<bool, OrchError> recall_has_other_conversations(store::Store& store,
                                                                          std::string_view project,
                                                                          std::string_view current);

// ---- The turn's records in its conversation ----

// A turn's opening as stored, and the mark the turn holds until it ends.
struct StartedTurn {
  Turn turn;
  store::RunningTurnMark running;
};

// Stores the opening of a new turn (the conversation's next index, the input,
// its default mode and the given pictures) and answers it. It is written only
// over no stored turn of a conversation the store still counts as `session`
// does, and not while another turn of this process runs there
// (store_session_turn_start); otherwise nothing is written.
[[nodiscard]] std::expected<StartedTurn, RuntimeError> session_turn_record_build(
    store::Store& store, const runtime::session::OpenSession& session, std::string input,
    std::vector<std::string> images);

// Appends the finished turn: the opening with the outcome's answer, citations,
// steering and metrics, stamped now; a stopped turn is cancelled, an
// interrupted one incomplete with "interrupted: the app stopped before this
// turn finished" (and not cancelled), one that ran out and was stopped only
// cancelled.
[[nodiscard]] std::expected<void, RuntimeError> session_save_turn_result(store::Store& store,
                                                                       runtime::session::OpenSession& session,
                                                                       Turn opening,
                                                                       const runtime::harness::TurnOutcome& outcome);

// Appends the turn as failed with the error's text.
[[nodiscard]] std::expected<void, RuntimeError> session_save_failed_turn(store::Store& store,
                                                                       runtime::session::OpenSession& session,
                                                                       Turn opening, std::string error);

}  // namespace qiv::orchestrate
