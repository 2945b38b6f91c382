/*
 * Answers readers from copies of the orchestrator's in-memory boards and items, without a store
 * read. Items are copied first and sorted afterwards on the copy. For boards, each board's items
 * are first reduced to their latest update, and board_activity_order then ranks the boards by it.
 */
#include "qiv/orchestrate/work/board_queries.hpp"

#include <algorithm>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/orchestrate/work/boards.hpp"

namespace qiv::orchestrate {

// Columns follow the declared order of the WorkState enumerators, so reordering them would reorder
// the lists.
void work_items_sort(std::vector<WorkItem>& items) {
  std::ranges::stable_sort(items, [](const WorkItem& a, const WorkItem& b) {
    if (a.state != b.state) return a.state < b.state;
    if (a.state != WorkState::done) {
      // A rank that does not compare is neither before nor after.
      if (a.rank < b.rank) return true;
      if (b.rank < a.rank) return false;
      return a.created_ms < b.created_ms;
    }
    if (a.done_ms.has_value() != b.done_ms.has_value()) return a.done_ms.has_value();
    // Here both items have a finish time or neither has; with neither, the answer is false both
    // ways and the stable sort keeps their order.
    return a.done_ms && *a.done_ms > *b.done_ms;
  });
}

std::vector<WorkItem> work_items_list(Orchestrator& orch) {
  std::vector<WorkItem> items = orch.work().items();
  work_items_sort(items);
  return items;
}

std::vector<Board> board_list(Orchestrator& orch) {
  auto tables = orch.work().tables();
  rec::OrderedMap<Board> boards;
  for (auto& board : tables.boards) {
    auto id = board.id;
    boards.insert_or_assign(std::move(id), std::move(board));
  }
  rec::OrderedMap<WorkItem> newest;
  for (const auto& item : tables.items) {
    // Only each board's newest item counts toward its activity.
    auto at = newest.find(item.board);
    if (at == newest.end()) {
      WorkItem latest;
      // board_activity_order reads just these two fields of an item; if it came to read another,
      // that one would have to be filled in here.
      latest.board = item.board;
      latest.updated_ms = item.updated_ms;
      newest.insert_or_assign(item.board, std::move(latest));
    } else {
      at->second.updated_ms = std::max(at->second.updated_ms, item.updated_ms);
    }
  }
  std::vector<Board> out;
  out.reserve(boards.size());
  // The pointers lead into the local `boards`, so the boards are copied out before it goes.
  for (const Board* board : board_activity_order(boards, newest)) out.push_back(*board);
  return out;
}

std::optional<WorkItem> work_item_get(Orchestrator& orch, std::string_view id) {
  return orch.work().item(id);
}

}  // namespace qiv::orchestrate
