// Boards found by goal, renamed and deleted, and work items removed; each a
// change of the board frame (state lock, one guarded transaction, maps
// swapped and the events sent after the commit, in the order collected).
//
//   board_for_goal     the board whose goal is the same goal (stored_goal_key:
//                      blanks and capitals aside, a long goal as it would be
//                      stored); found, it is answered as it is, nothing
//                      written and no event; else a new board, stored, and a
//                      `board` event. `created` tells which.
//   rename_board       sets a board's goal (trimmed, cut to 120 characters);
//                      refuses a goal another board has. A board may take
//                      its own goal in other capitals. Sends `board`.
//   remove_board       deletes a board and every item on it: one
//                      `work_removed` per item, then `board_removed`.
//   remove_work_item   deletes one item; sends `work_removed`.
//
// Nothing of an item's tasks, automation run or work submissions is touched
// by a removal. Refusals: "a board needs a goal" (a blank goal, before any
// lock), "another board has the goal \"<goal as given>\"", "no board `<id>`",
// "no board item `<id>`".
//
//   auto found = QIV_TRY(board_for_goal(orch, "chat", "Launch plan", conversation));
//   if (found.created) ...
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/work_item.hpp"

namespace qiv::orchestrate {

class Orchestrator;

struct FoundBoard {
  bool created = false;
  Board board;
};

[[nodiscard]] std::expected<FoundBoard, OrchError> board_for_goal(Orchestrator& orch, std::string_view by,
                                                                  std::string_view goal,
                                                                  std::optional<std::string> chat);

[[nodiscard]] std::expected<Board, OrchError> rename_board(Orchestrator& orch, std::string_view by,
                                                           std::string_view id, std::string_view goal);

[[nodiscard]] std::expected<Board, OrchError> remove_board(Orchestrator& orch, std::string_view id);

[[nodiscard]] std::expected<WorkItem, OrchError> remove_work_item(Orchestrator& orch, std::string_view id);

}  // namespace qiv::orchestrate
