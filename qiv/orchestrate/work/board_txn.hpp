// The frame every change of a project's boards and work items runs in:
//
//   1. the orchestrator's state lock is taken;
//   2. one guarded store transaction (BEGIN IMMEDIATE) loads the board state
//      and runs the body, which checks, changes the loaded maps, writes each
//      record it changed and queues its events in the order it made them;
//   3. COMMIT. Any failure up to and including the commit rolls everything
//      back: memory keeps its boards and items and no event is sent;
//   4. after the commit the in-memory boards and work items become the
//      transaction's maps, `committed` (when given) brings the rest of memory
//      in line, and the events are sent, all still under the state lock, so
//      nothing sees the store and memory disagree.
//
//   QIV_TRY(board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& change) -> std::expected<void, OrchError> {
//     WorkItem& item = ...;   // in change.state.items
//     QIV_TRY(work_item_put(tx, item));
//     change.events.push_back(ev::Work{.item = item, .by = by});
//     return {};
//   }));
//
// Lock order: state lock, then the store's writer. The body must not wait on
// anything else (no gate, no model lane).
#pragma once

#include <expected>
#include <functional>
#include <vector>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/work/boards.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

class Orchestrator;
struct OrchestratorState;

struct BoardChange {
  BoardState state;
  std::vector<EventKind> events;  // sent after the commit, in order
};

using BoardChangeBody = std::function<std::expected<void, OrchError>(store::StoreTxn&, BoardChange&)>;
using BoardCommitted = std::function<void(OrchestratorState&)>;

[[nodiscard]] std::expected<void, OrchError> board_change_tx(Orchestrator& orch, const BoardChangeBody& body,
                                                             const BoardCommitted& committed = {});

// Writes the item whole under "orch_work" (insert or replace).
[[nodiscard]] std::expected<void, OrchError> work_item_put(store::StoreTxn& tx, const WorkItem& item);

}  // namespace qiv::orchestrate
