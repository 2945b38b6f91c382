// The project's boards and work items as every reader lists them, copied
// and sorted under the state lock, so each list is one moment of the maps:
//
//   work_items_list   every item, archived ones too: to do, then in
//                     progress, each by rank then creation (ranks that do
//                     not compare, a NaN, count as equal); then done, those
//                     with done_ms newest first, those without last. The
//                     sort is stable: items equal on these keys keep id order.
//   board_list        every board, latest activity first (board_activity_order).
//   work_item_get     one item by id; none when there is none.
//
// None of them fails or changes anything.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/work_item.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// The order of work_items_list, for items taken from anywhere.
void work_items_sort(std::vector<WorkItem>& items);

std::vector<WorkItem> work_items_list(Orchestrator& orch);
std::vector<Board> board_list(Orchestrator& orch);
std::optional<WorkItem> work_item_get(Orchestrator& orch, std::string_view id);

}  // namespace qiv::orchestrate
