// The orchestrator's work items and boards as one face: copies of what the
// project's memory holds, taken under the state lock, and the merge that
// brings memory in line with a change the store committed.
//
//   auto writing = orch.work().writing();   // before the transaction
//   ... one guarded store transaction ...
//   orch.work().merge(kept_boards, gone_boards, kept_items, gone_items);
//
// Memory follows the store: every change of boards or items commits first
// and is merged after, while it holds writing(), so changes reach memory in
// the order they committed. A reader between a commit and its merge sees the
// records as they were before it. Lock order: writing(), then the state
// lock, then the store's writer.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate {

// The boards and the items of a project as memory held them at one moment,
// each by id.
struct WorkTables {
  std::vector<Board> boards;
  std::vector<WorkItem> items;
};

class OrchWork {
 public:
  explicit OrchWork(Orchestrator& orch) : orch_(orch) {}

  // A copy of the item; none for an unknown id.
  std::optional<WorkItem> item(std::string_view id) const;
  std::optional<Board> board(std::string_view id) const;
  // Copies of every item, by id.
  std::vector<WorkItem> items() const;
  // Copies of every item and every board under one hold of the lock.
  WorkTables tables() const;

  // Takes a stored item or board in (insert or replace).
  void put(WorkItem item);
  void put(Board board);
  // The records one change read or wrote replace memory's, the ids it found
  // gone leave memory; the rest of memory stays as it is.
  void merge(std::vector<Board> boards, std::span<const std::string> gone_boards, std::vector<WorkItem> items,
             std::span<const std::string> gone_items);
  // Memory holds exactly these, as a fresh read of the store gave them.
  void reload(std::vector<Board> boards, std::vector<WorkItem> items);

  // Held across a change's store transaction and its merge into memory.
  [[nodiscard]] std::unique_lock<std::mutex> writing();

 private:
  Orchestrator& orch_;
};


}  // namespace qiv::orchestrate
