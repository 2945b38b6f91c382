// The orchestrator's event log as one face.
//
// emit stamps an event with the time and the project, appends it to the
// store's `events` table under the stream "orch:<project id>" (the row number
// becomes its seq) and sends it to live listeners (subscribe). The append and
// the send happen under one emit lock (nobody emits holding the state lock;
// the store's writer comes after it), so every listener sees events in seq
// order and a feed resumed "after seq n" never skips one. A listener that falls more than
// kEventFeedCapacity events behind is told how many it missed and goes on
// from the oldest still kept. Group changes and the streamed text of a turn
// go to live listeners only.
//
//   auto feed = orch.events().subscribe();
//   orch.events().emit(ev::TaskQueued{id, reason});
#pragma once

#include <expected>
#include <functional>
#include <vector>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::store {
class StoreTxn;
}  // namespace qiv::store

namespace qiv::orchestrate {

// The kinds are defined in event.hpp, which a caller that emits includes.
struct EventKind;

class OrchEvents {
 public:
  explicit OrchEvents(Orchestrator& orch) : orch_(orch) {}

  // Never fails and never waits for a listener.
  void emit(EventKind kind);
  // Runs `enter`, which takes into memory what `kinds` announce, then emits
  // `kinds` in order, all in one hold of the emit lock: what another holder
  // does with the entered records meanwhile reaches the log after them.
  // `enter` may take the state lock and write the store; it must not emit.
  void emit_entering(const std::function<void()>& enter, std::vector<EventKind> kinds);
  // Runs `write` in one guarded transaction of the project with the emit
  // lock held, and appends the events it answers in that same transaction:
  // a change and its announcement commit together, with one sync of the
  // store where a commit for each made several. After the commit `enter`
  // takes into memory what the events announce, and they are sent in order.
  // A `write` or commit that fails emits nothing and answers its error.
  // Neither `write` nor `enter` may emit.
  [[nodiscard]] std::expected<void, OrchError> emit_committing(
      const std::function<std::expected<std::vector<EventKind>, OrchError>(store::StoreTxn&)>& write,
      const std::function<void()>& enter);
  // A feed of the events emitted from now on.
  OrchEventFeed subscribe() const;

 private:
  // An event stamped and encoded, before the emit lock is taken.
  struct Stamped;
  Stamped stamp(EventKind kind) const;
  // With the emit lock held: numbers the event in the store and sends it.
  void append_and_send(Stamped stamped);

  Orchestrator& orch_;
};


}  // namespace qiv::orchestrate
