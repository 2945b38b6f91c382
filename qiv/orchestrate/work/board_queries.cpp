#include "qiv/orchestrate/work/board_queries.hpp"

#include <algorithm>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/boards.hpp"

namespace qiv::orchestrate {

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
    return a.done_ms && *a.done_ms > *b.done_ms;
  });
}

std::vector<WorkItem> work_items_list(Orchestrator& orch) {
  auto state = orch.state();
  std::vector<WorkItem> items;
  items.reserve(state->works.size());
  for (const auto& [id, item] : state->works) items.push_back(item);
  work_items_sort(items);
  return items;
}

std::vector<Board> board_list(Orchestrator& orch) {
  auto state = orch.state();
  rec::OrderedMap<Board> boards;
  for (const auto& [id, board] : state->boards) boards.insert_or_assign(id, board);
  rec::OrderedMap<WorkItem> newest;
  for (const auto& [id, item] : state->works) {
    // Only each board's newest item counts toward its activity.
    auto at = newest.find(item.board);
    if (at == newest.end()) {
      WorkItem latest;
      latest.board = item.board;
      latest.updated_ms = item.updated_ms;
      newest.insert_or_assign(item.board, std::move(latest));
    } else {
      at->second.updated_ms = std::max(at->second.updated_ms, item.updated_ms);
    }
  }
  std::vector<Board> out;
  out.reserve(boards.size());
  for (const Board* board : board_activity_order(boards, newest)) out.push_back(*board);
  return out;
}

std::optional<WorkItem> work_item_get(Orchestrator& orch, std::string_view id) {
  auto state = orch.state();
  const auto found = state->works.find(id);
  if (found == state->works.end()) return std::nullopt;
  return found->second;
}

}  // namespace qiv::orchestrate
