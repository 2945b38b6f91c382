// A project's boards and work items as the store holds them, inside a
// guarded transaction of the project:
//
//   board_state_load           every board, work item, task and agent of the
//                              project (reads only); what admission and the
//                              board tools decide against.
//   work_items_load            the project's work items by id; of two rows
//                              whose items share an id, the later listed wins.
//   store_board_apply_change   the board for a goal: the first loaded board
//                              whose goal has the same board_goal_key, else a
//                              new board (Board::make), inserted and added to
//                              the loaded boards.
//   board_activity_order       the order of every board listing: latest
//                              activity first (the later of created_ms and
//                              the newest updated_ms among the board's
//                              items), the greater id first on a tie.
//
// The first stored row that does not read fails the whole load with its
// reading error (Json); store failures pass as Store errors.
//
//   auto state = QIV_TRY(board_state_load(tx));
//   Board board = QIV_TRY(store_board_apply_change(state.boards, tx, project, "chat", goal, chat));
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

struct BoardState {
  rec::OrderedMap<Board> boards;                      // by id, in the order the store lists them
  rec::OrderedMap<WorkItem> items;                    // by the item's id
  std::unordered_map<std::string, TaskRecord> tasks;  // by id
  std::map<std::string, AgentRecord> agents;          // by name
};

[[nodiscard]] std::expected<BoardState, OrchError> board_state_load(store::StoreTxn& tx);

[[nodiscard]] std::expected<rec::OrderedMap<WorkItem>, OrchError> work_items_load(store::StoreTxn& tx);

// On failure nothing is added to `boards`.
[[nodiscard]] std::expected<Board, OrchError> store_board_apply_change(rec::OrderedMap<Board>& boards,
                                                                       store::StoreTxn& tx, std::string_view project,
                                                                       std::string by, std::string_view goal,
                                                                       std::optional<std::string> chat);

// Pointers into `boards`. Only each item's board and updated_ms are read, so
// a caller that knows each board's newest item may pass those alone.
std::vector<const Board*> board_activity_order(const rec::OrderedMap<Board>& boards,
                                               const rec::OrderedMap<WorkItem>& items);

}  // namespace qiv::orchestrate
