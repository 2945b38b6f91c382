// A project's boards and work items as the store holds them, inside a
// guarded transaction of the project:
//
//   board_state_load           every board and work item of the project, and
//                              its tasks and agents as the change asks for
//                              them (reads only); what the board tools decide
//                              against. A project's tasks are never listed:
//                              each one touched is one indexed read.
//   boards_load                the project's boards alone (admission).
//   work_items_load            the project's work items by id; of two rows
//                              whose items share an id, the later listed wins.
//   stored_goal_key            the key a goal is found by: board_goal_key of
//                              the goal as a board would store it (trimmed,
//                              cut to 120 characters and "…"), so a long goal
//                              finds the board made from it.
//   store_board_apply_change   the board for a goal: the first loaded board
//                              whose goal has the same stored_goal_key, else
//                              a new board (Board::make), inserted and added
//                              to the loaded boards.
//   board_activity_order       the order of every board listing: latest
//                              activity first (the later of created_ms and
//                              the newest updated_ms among the board's
//                              items), the greater id first on a tie.
//
// The first stored board or item row that does not read fails the whole
// load with its reading error (Json); store failures pass as Store errors. A
// task or agent that fails to read is taken as absent and its error kept
// (`failure`): the frame that runs the change fails with it.
//
//   auto state = QIV_TRY(board_state_load(tx));
//   Board board = QIV_TRY(store_board_apply_change(state.boards, tx, project, "chat", goal, chat));
#pragma once

#include <expected>
#include <functional>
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

// Records of one kind read through the transaction when first asked for
// and kept for the rest of it; a change made through a found iterator is
// what later finds return. Iterators stay valid as more records are read.
// Only to be asked while the transaction is open.
template <typename T>
class TxnRecords {
 public:
  using Map = std::map<std::string, T, std::less<>>;
  using iterator = typename Map::iterator;
  // The stored value under a key, or none; a store or reading failure.
  using Fetch = std::function<std::expected<std::optional<T>, OrchError>(std::string_view key)>;

  TxnRecords() = default;
  explicit TxnRecords(Fetch fetch) : fetch_(std::move(fetch)) {}

  iterator find(std::string_view key) const {
    if (auto it = kept_.find(key); it != kept_.end()) return it;
    if (!fetch_ || failure_) return kept_.end();
    auto fetched = fetch_(key);
    if (!fetched) {
      failure_ = std::move(fetched).error();
      return kept_.end();
    }
    if (!*fetched) return kept_.end();
    return kept_.emplace(std::string(key), std::move(**fetched)).first;
  }
  iterator end() const { return kept_.end(); }
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The first failure of a read; later finds answer from what is kept.
  const std::optional<OrchError>& failure() const { return failure_; }

 private:
  Fetch fetch_;
  mutable Map kept_;
  mutable std::optional<OrchError> failure_;
};

struct BoardState {
  rec::OrderedMap<Board> boards;    // by id, in the order the store lists them
  rec::OrderedMap<WorkItem> items;  // by the item's id
  TxnRecords<TaskRecord> tasks;     // by id
  TxnRecords<AgentRecord> agents;   // by name

  // The first task or agent read that failed, if any.
  std::optional<OrchError> failure() const {
    if (tasks.failure()) return tasks.failure();
    return agents.failure();
  }
};

[[nodiscard]] std::expected<BoardState, OrchError> board_state_load(store::StoreTxn& tx);

[[nodiscard]] std::expected<rec::OrderedMap<Board>, OrchError> boards_load(store::StoreTxn& tx);

[[nodiscard]] std::expected<rec::OrderedMap<WorkItem>, OrchError> work_items_load(store::StoreTxn& tx);

std::string stored_goal_key(std::string_view goal);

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
