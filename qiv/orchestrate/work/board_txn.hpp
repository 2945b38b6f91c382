// The frame every change of a project's boards and work items runs in:
//
//   1. the work face's writing lock is taken (state/work.hpp), so changes
//      reach memory in the order they commit;
//   2. one guarded store transaction (BEGIN IMMEDIATE) runs the body over a
//      board state that reads each board, item, task and agent the body asks
//      for by id (and lists only what it asks to list: every board, or one
//      board's items); the body checks, changes the records it holds, writes
//      each record it changed and queues its events in the order it made
//      them;
//   3. COMMIT. Any failure up to and including the commit rolls everything
//      back: memory keeps its boards and items and no event is sent; a
//      record the body read but could not decode fails the change with its
//      reading error;
//   4. after the commit the boards and work items the change read or wrote
//      replace memory's, those it found gone leave memory (the rest of
//      memory is not touched: every writer keeps it in line), `committed`
//      (when given) brings the rest of memory in line, and the events are
//      sent, all still under the writing lock. The state lock is taken only
//      for the merge: a reader of memory between the commit and the merge
//      sees the records as they were before the change.
//
//   QIV_TRY(board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& change) -> std::expected<void, OrchError> {
//     auto found = change.state.items.find(id);   // read when first asked for
//     WorkItem& item = found->second;
//     QIV_TRY(work_item_put(tx, item));
//     change.events.push_back(ev::Work{.item = item, .by = by});
//     return {};
//   }));
//
// Lock order: the writing lock, then the store's writer. The body must not
// wait on anything else (no gate, no model lane).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/work/boards.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

class Orchestrator;

struct BoardChange {
  BoardState state;
  std::vector<EventKind> events;  // sent after the commit, in order
};

using BoardChangeBody = std::function<std::expected<void, OrchError>(store::StoreTxn&, BoardChange&)>;
using BoardCommitted = std::function<void()>;

[[nodiscard]] std::expected<void, OrchError> board_change_tx(Orchestrator& orch, const BoardChangeBody& body,
                                                             const BoardCommitted& committed = {});

// "no board `<id>`": the refusal of a board id that names none.
std::string no_board_text(std::string_view id);

// Writes the item whole under "orch_work" (insert or replace).
[[nodiscard]] std::expected<void, OrchError> work_item_put(store::StoreTxn& tx, const WorkItem& item);

}  // namespace qiv::orchestrate
