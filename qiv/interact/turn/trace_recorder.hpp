// The stored trace of a chat turn: its TurnRecord, kept in the store's
// `turn_traces` table under (conversation, turn index).
//
// While the turn runs, on_event rewrites the row with the live record now
// and then: at once for events that change what a person waits on (a tool
// result, an approval, a message steered in, the end), at most once a second
// for the others, never for model calls and context reports alone. A failed
// write is logged ("a running turn's trace was not saved: ...") and the turn
// goes on. When the turn has been recorded, save_final writes the finished
// record and removes traces more than 1,000 turns older.
//
// How much is kept comes from QIV_TRACE, read when the recorder is made:
// "off" nothing, "summary" no text deltas and tool-call inputs emptied,
// anything else (or unset) everything.
//
//   TurnTraceRecorder recorder(store, conversation, turn_index);
//   sink = [&](HarnessEvent e) { control->note_event(e); recorder.on_event(e, *control); };
//   ...
//   recorder.save_final(finished_record);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qiv/core/clock.hpp"
#include "qiv/interact/interaction/error.hpp"
#include "qiv/interact/interaction/turn_record.hpp"
#include "qiv/interact/limits.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/store/store.hpp"

namespace qiv::interact {

enum class TraceLevel { full, summary, none };

TraceLevel turn_trace_level(const model::Environment& env = model::process_environment());

// The copy of the record to store at that level; none at level none.
std::optional<TurnRecord> turn_record_for_trace(const TurnRecord& record, TraceLevel level);

class TurnTraceRecorder {
 public:
  TurnTraceRecorder(std::shared_ptr<store::Store> store, std::string conversation, std::uint32_t turn_index,
                    TraceLevel level = turn_trace_level(), std::shared_ptr<const Clock> clock = system_clock());

  // Called after the event was added to the live record.
  void on_event(const runtime::HarnessEvent& event, TurnControl& control);
  // The turn's closing records have begun, in the commit the final record
  // joins: a save due from here would be replaced by the final one before
  // anything is committed, so it waits for save_final, or for save_pending
  // when the turn is not recorded.
  void closing() { closing_ = true; }

  // Writes the finished record and prunes older traces; failures are
  // ignored. Nothing at level none.
  void save_final(const TurnRecord& record);
  // Makes the save that closing held back, if any, from the live record.
  void save_pending(TurnControl& control);

  TraceLevel level() const { return level_; }
  std::uint32_t turn_index() const { return turn_index_; }

 private:
  void save_live(TurnControl& control);

  std::shared_ptr<store::Store> store_;
  std::string conversation_;
  std::uint32_t turn_index_;
  TraceLevel level_;
  std::shared_ptr<const Clock> clock_;
  std::optional<Clock::Instant> last_save_;
  bool closing_ = false;
  bool pending_ = false;  // a save held back since closing
};

}  // namespace qiv::interact
