/*
 * Picks which record of a chat to build a trace from: a stored one when an index is given, else
 * the running turn's live record, else the newest turn the session holds. Only the last choice
 * waits for the session lock, so the first two answer while a turn runs.
 */
#include "qiv/ui/chat/turn_trace.hpp"

#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/chat/turn_record_reader.hpp"

namespace qiv::ui {

std::expected<std::optional<orchestrate::Trace>, UiError> chat_turn_trace(store::Store& store, ChatHandle& chat,
                                                                         std::optional<std::uint32_t> index,
                                                                         std::stop_token stop) {
  if (index) {
    auto record = load_turn_record(store, chat.session_id(), *index);
    if (!record) return std::nullopt;
    return turn_trace(*record);
  }
  // A running turn without a control has no live record to copy, and falls through to the session.
  if (auto turn = chat.running_turn(); turn && turn->control) {
    interact::TurnRecord snapshot = *turn->control->live();
    // The turn still runs, whatever the record last saved of it says.
    snapshot.live = true;
    return turn_trace(snapshot);
  }
  auto lock = chat.lock_session(std::move(stop));
  if (!lock) return std::unexpected(call_stopped());
  auto latest = lock->session().latest_turn();
  if (!latest) return std::nullopt;
  return turn_trace(*latest);
}

}  // namespace qiv::ui
