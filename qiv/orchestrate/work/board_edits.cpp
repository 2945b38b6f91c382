/*
 * Each edit runs as a callback of board_change_tx: it checks against the change's board state,
 * writes through the transaction, keeps that state in step and queues the events that tell of it.
 * A refusal or a store error leaves the callback early through its return value. The result
 * travels out in a local declared before the callback and is returned only when the whole change
 * succeeded.
 */
#include "qiv/orchestrate/work/board_edits.hpp"

#include <utility>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/board_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

// A goal made only of whitespace trims to nothing and is refused like an empty one.
std::expected<void, OrchError> check_goal(std::string_view goal) {
  if (qiv::trim_unicode_whitespace(goal).empty()) return std::unexpected(orch_refusal("a board needs a goal"));
  return {};
}

// Takes the item out of the map and deletes its record; the event that tells
// of it is the caller's.
std::expected<WorkItem, OrchError> take_item(store::StoreTxn& tx, BoardState& state, std::string_view id) {
  const auto found = state.items.find(id);
  if (found == state.items.end()) return std::unexpected(orch_refusal("no board item `" + std::string(id) + "`"));
  // Moved out before the erase, which destroys the map's entry; the delete below then reads the id
  // from the moved item.
  WorkItem item = std::move(found->second);
  state.items.erase(id);
  QIV_TRY(orch_store(store::store_tx_record_delete_scoped(tx, kWorkItemKind, item.id)));
  return item;
}

}  // namespace

std::expected<FoundBoard, OrchError> board_for_goal(Orchestrator& orch, std::string_view by, std::string_view goal,
                                                    std::optional<std::string> chat) {
  QIV_TRY(check_goal(goal));
  FoundBoard found;
  QIV_TRY(board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& txn) -> std::expected<void, OrchError> {
    // Looked up before the change is applied, since afterwards a board with this goal could be
    // either an old or a new one. With one match, created is false and no event is queued; with
    // none, created is true and the board is announced.
    const auto same = QIV_TRY(board_state_boards_with_goal(tx, txn.state, stored_goal_key(goal)));
    found.board = QIV_TRY(store_board_apply_change(txn.state, tx, orch.project_id(), std::string(by), goal,
                                                   std::move(chat)));
    found.created = same.empty();
    if (found.created) txn.events.push_back(ev::Board{.board = found.board, .by = std::string(by)});
    return {};
  }));
  return found;
}

std::expected<Board, OrchError> rename_board(Orchestrator& orch, std::string_view by, std::string_view id,
                                             std::string_view goal) {
  QIV_TRY(check_goal(goal));
  const std::string key = stored_goal_key(goal);
  Board renamed;
  QIV_TRY(board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& txn) -> std::expected<void, OrchError> {
    // The goal is checked first, so a missing board whose new goal is taken
    // is refused for the goal.
    for (const Board* other : QIV_TRY(board_state_boards_with_goal(tx, txn.state, key))) {
      // The board's own match does not count: b-1 may take a goal whose key it already has, but
      // not one whose key b-2 has.
      if (other->id != id) {
        return std::unexpected(orch_refusal("another board has the goal \"" + std::string(goal) + "\""));
      }
    }
    const auto found = txn.state.boards.find(id);
    if (found == txn.state.boards.end()) return std::unexpected(orch_refusal(no_board_text(id)));
    // The edit is made on a copy, and the state's entry is replaced only after the store took the
    // record, so a failed write leaves the old goal in the state.
    Board board = found->second;
    board.goal = clip_trimmed(goal, kBoardGoalChars);
    QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kBoardKind, board.id, board_record_json(board))));
    found->second = board;
    txn.events.push_back(ev::Board{.board = board, .by = std::string(by)});
    renamed = std::move(board);
    return {};
  }));
  return renamed;
}

std::expected<Board, OrchError> remove_board(Orchestrator& orch, std::string_view id) {
  Board removed;
  QIV_TRY(board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& txn) -> std::expected<void, OrchError> {
    const auto found = txn.state.boards.find(id);
    if (found == txn.state.boards.end()) return std::unexpected(orch_refusal(no_board_text(id)));
    Board board = std::move(found->second);
    txn.state.boards.erase(id);
    // The ids are copied out first because take_item erases from the same map the item pointers
    // lead into, which would leave them dangling during the loop.
    std::vector<std::string> on_board;
    for (const WorkItem* item : QIV_TRY(board_state_items_on(tx, txn.state, board.id))) on_board.push_back(item->id);
    for (const auto& item_id : on_board) {
      WorkItem item = QIV_TRY(take_item(tx, txn.state, item_id));
      // Item events come before the board's own: a board with two items queues two WorkRemoved and
      // then one BoardRemoved.
      txn.events.push_back(ev::WorkRemoved{.item = std::move(item.id), .title = std::move(item.title)});
    }
    QIV_TRY(orch_store(store::store_tx_record_delete_scoped(tx, kBoardKind, board.id)));
    txn.events.push_back(ev::BoardRemoved{.board = board.id, .goal = board.goal});
    removed = std::move(board);
    return {};
  }));
  return removed;
}

std::expected<WorkItem, OrchError> remove_work_item(Orchestrator& orch, std::string_view id) {
  WorkItem removed;
  QIV_TRY(board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& txn) -> std::expected<void, OrchError> {
    // An unknown id is refused inside take_item, so no event is queued for it.
    removed = QIV_TRY(take_item(tx, txn.state, id));
    txn.events.push_back(ev::WorkRemoved{.item = removed.id, .title = removed.title});
    return {};
  }));
  return removed;
}

}  // namespace qiv::orchestrate
