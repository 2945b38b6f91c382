/*
 * Checks, creates and writes the records of conversations and their turns. A turn is written in
 * two steps: session_turn_record_build stores it as started and returns it, and the caller later
 * gives that same turn to session_save_turn_result or session_save_failed_turn, which fills in how
 * it ended and appends it. The process identity set in the first step is cleared in the second.
 * Conversation checks report an OrchError, the turn functions a RuntimeError.
 */
#include "qiv/orchestrate/execution/turn_conversation.hpp"

#include "qiv/core/records/uuid.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::orchestrate {

namespace {

// A conversation of the person and the agent, not one of work bound to an
// item or an execution.
bool plain_conversation(const SessionRecord& session) {
  return !session.work_item && !session.execution_scope && !session.execution_managed;
}

}  // namespace

// A conversation that does not exist, belongs to another project or is bound to other work gets
// the same refusal. A failed read or a record that does not parse comes back as its own error
// instead. The agent is checked first, so a refused one causes no store read.
std::expected<void, OrchError> session_of_agent_conversation(store::Store& store, const AgentRecord& agent,
                                                            std::string_view conversation) {
  QIV_TRY(refuse_agent_program(agent));
  auto stored = QIV_TRY(orch_store(store::store_session_get(store, conversation)));
  if (stored) {
    auto session = QIV_TRY(orch_read(SessionRecord::from_json(*stored)));
    if (session.project == agent.scope && plain_conversation(session)) return {};
  }
  return std::unexpected(orch_refusal("that conversation is not one of " + agent.name + "'s"));
}

std::expected<SessionRecord, OrchError> session_insert_new(store::Store& store, std::string project) {
  auto made = runtime::session::session_record_insert(store, new_uuid_v4(), std::move(project), CarryPolicy{},
                                                       std::nullopt);
  if (!made) return std::unexpected(orch_runtime_error(made.error()));
  return std::move(made->record);
}

// A store failure comes back as an error and not as false, so "there are none" stays distinct from
// "could not look".
std::expected<bool, OrchError> recall_has_other_conversations(store::Store& store, std::string_view project,
                                                              std::string_view current) {
  return orch_store(store::store_session_other_has_turns(store, project, current, store::OtherConversations::plain));
}

std::expected<StartedTurn, RuntimeError> session_turn_record_build(store::Store& store,
                                                                  const runtime::session::OpenSession& session,
                                                                  std::string input, std::vector<std::string> images) {
  // The new turn is numbered by the count so far: a session with a turn_count of 3 opens turn 3.
  // The session is const here, so this function does not raise the count.
  Turn turn = Turn::make(session.record.turn_count, std::move(input));
  turn.pid = current_process_id();
  // Process ids are reused by the system, so the start time is needed to tell this process from a
  // later one with the same id.
  turn.pid_start = current_process_start();
  turn.images = std::move(images);
  turn.execution_mode = session.record.execution_mode;
  // Serializing comes before the store is touched, so a turn that cannot be written as JSON is
  // never recorded as started.
  auto json = turn.write_json();
  if (!json) return std::unexpected(RuntimeError::from_json(json.error()));
  auto running = QIV_TRY(store::store_session_turn_start(store, session.record, *json));
  return StartedTurn{std::move(turn), std::move(running)};
}

std::expected<void, RuntimeError> session_save_turn_result(store::Store& store, runtime::session::OpenSession& session,
                                                           Turn opening, const runtime::harness::TurnOutcome& outcome) {
  // The turn is over, so its record must no longer point to a running process.
  opening.pid.reset();
  opening.pid_start.reset();
  opening.answer = outcome.answer;
  opening.cited = outcome.cited;
  opening.steered = outcome.steered;
  opening.metrics = outcome.metrics;
  // The finished turn is stamped when it finished, not when it opened.
  opening.at = Timestamp::now();
  // An interruption takes precedence over a stop: stopped and interrupted together give an
  // incomplete turn, not a cancelled one. Likewise a forced end counts as ran_out only without a
  // stop, so forced and stopped together give just a cancelled turn.
  opening.cancelled = outcome.stopped && !outcome.interrupted;
  opening.incomplete = outcome.interrupted;
  opening.ran_out = outcome.forced && !outcome.stopped;
  if (outcome.interrupted) opening.error = std::string(runtime::session::kInterruptedTurnError);
  return runtime::session::session_turn_record_append(store, session, std::move(opening));
}

// For a turn that ended without an outcome: the answer, citations and metrics are left as they
// were in the opening turn, and the caller's error text says why it ended.
std::expected<void, RuntimeError> session_save_failed_turn(store::Store& store, runtime::session::OpenSession& session,
                                                           Turn opening, std::string error) {
  opening.pid.reset();
  opening.pid_start.reset();
  opening.incomplete = true;
  opening.error = std::move(error);
  return runtime::session::session_turn_record_append(store, session, std::move(opening));
}

}  // namespace qiv::orchestrate
