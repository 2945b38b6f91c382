// A project's boards and work items as the store holds them, inside a
// guarded transaction of the project:
//
//   board_state_load           the state a change decides against: its
//                              boards, items, tasks and agents, each read by
//                              id (one indexed read) the first time the
//                              change asks for it and kept for the rest of
//                              the transaction. Nothing of the project is
//                              listed unless the change asks for a list.
//   board_state_boards_with_goal  the boards whose goal has a key (by
//                              id): the boards the store's index holds under
//                              that key, and the board rows without a stored
//                              key (read once a change), never the project's
//                              other boards.
//   board_state_items_on       the items of one board, from the board's index
//                              entries: what the removal of the board needs,
//                              never the items of other boards.
//   board_state_latest         the board listed first by activity, or none:
//                              the project's newest boards and items walked
//                              from their indexes down to the latest
//                              activity, never the project listed.
//   stored_goal_key            the key a goal is found by: board_goal_key of
//                              the goal as a board would store it (trimmed,
//                              cut to 120 characters and "…"), so a long goal
//                              finds the board made from it.
//   store_board_apply_change   the board for a goal: the first board whose
//                              goal has the same stored_goal_key, else a new
//                              board (Board::make), inserted and added to the
//                              change's boards.
//   store_board_insert         a new board (Board::make) under an id no stored
//                              record holds, inserted.
//   board_activity_order       the order of every board listing: latest
//                              activity first (the later of created_ms and
//                              the newest updated_ms among the board's
//                              items), the greater id first on a tie.
//
// A record read by id is the row stored under that id whose record has that
// id; any other row is not it. A board or item row of an indexed read that
// does not read fails the read with its reading error (Json); store failures pass as
// Store errors. A record read by id that fails to read is taken as absent
// and its error kept (`failure`): the frame that runs the change fails with
// it.
//
//   auto state = QIV_TRY(board_state_load(tx));
//   Board board = QIV_TRY(store_board_apply_change(state, tx, project, "chat", goal, chat));
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
// what later finds return. A key found absent, or erased, answers none from
// then on without another read, until the change inserts it. Iterators stay
// valid as more records are read. Only to be asked while the transaction is
// open.
template <typename T>
class TxnRecords {
 public:
  using Map = std::map<std::string, T, std::less<>>;
  using Keys = std::set<std::string, std::less<>>;
  using iterator = typename Map::iterator;
  // The stored value under a key, or none; a store or reading failure.
  using Fetch = std::function<std::expected<std::optional<T>, OrchError>(std::string_view key)>;

  TxnRecords() = default;
  explicit TxnRecords(Fetch fetch) : fetch_(std::move(fetch)) {}

  iterator find(std::string_view key) const {
    if (auto it = kept_.find(key); it != kept_.end()) return it;
    if (!fetch_ || failure_ || gone_.contains(key)) return kept_.end();
    auto fetched = fetch_(key);
    if (!fetched) {
      failure_ = std::move(fetched).error();
      return kept_.end();
    }
    if (!*fetched) {
      gone_.emplace(key);
      return kept_.end();
    }
    return kept_.emplace(std::string(key), std::move(**fetched)).first;
  }
  iterator end() const { return kept_.end(); }
  bool contains(std::string_view key) const { return find(key) != end(); }

  // The record the change now holds under `key` (one it made or replaced).
  T& insert_or_assign(std::string key, T value) {
    if (auto it = gone_.find(key); it != gone_.end()) gone_.erase(it);
    return kept_.insert_or_assign(std::move(key), std::move(value)).first->second;
  }
  // Takes the record out for the rest of the change; false when none was held.
  bool erase(std::string_view key) {
    const bool held = contains(key);
    if (auto it = kept_.find(key); it != kept_.end()) kept_.erase(it);
    gone_.emplace(key);
    return held;
  }
  // A record another read of the store brought (a list): kept unless the
  // change already holds or took out one under its key, which stays.
  void adopt(std::string key, T value) {
    if (gone_.contains(key)) return;
    kept_.try_emplace(std::move(key), std::move(value));
  }

  // Whether the change holds its own version under `key` (one it read or
  // wrote) or knows it absent: a stored row under that key stands for
  // nothing then. Reads nothing.
  bool holds(std::string_view key) const { return kept_.contains(key) || gone_.contains(key); }

  // What the change read or wrote, by key, and the keys it found absent or
  // took out.
  Map& kept() { return kept_; }
  const Keys& gone() const { return gone_; }
  // The first failure of a read; later finds answer from what is kept.
  const std::optional<OrchError>& failure() const { return failure_; }

 private:
  Fetch fetch_;
  mutable Map kept_;
  mutable Keys gone_;
  mutable std::optional<OrchError> failure_;
};

struct BoardState {
  TxnRecords<Board> boards;         // by id
  TxnRecords<WorkItem> items;       // by id
  TxnRecords<TaskRecord> tasks;     // by id
  TxnRecords<AgentRecord> agents;   // by name
  std::set<std::string, std::less<>> goal_keys_read;  // goal keys whose boards were read
  bool keyless_boards_read = false;                   // board rows without a stored key read
  std::set<std::string, std::less<>> boards_with_items;  // boards whose items were all read

  // The first board, item, task or agent read that failed, if any.
  std::optional<OrchError> failure() const {
    if (boards.failure()) return boards.failure();
    if (items.failure()) return items.failure();
    if (tasks.failure()) return tasks.failure();
    return agents.failure();
  }
};

[[nodiscard]] std::expected<BoardState, OrchError> board_state_load(store::StoreTxn& tx);

// Pointers into state.boards, by id: the boards as the change holds them
// whose goal has `key` (a stored_goal_key).
[[nodiscard]] std::expected<std::vector<const Board*>, OrchError> board_state_boards_with_goal(store::StoreTxn& tx,
                                                                                             BoardState& state,
                                                                                             std::string_view key);

// Pointers into state.items, by id: the items the change holds on the board
// (as it changed them) after reading the board's stored items.
[[nodiscard]] std::expected<std::vector<const WorkItem*>, OrchError> board_state_items_on(store::StoreTxn& tx,
                                                                                        BoardState& state,
                                                                                        std::string_view board);

// A pointer into state.boards, or none when the project has no board.
[[nodiscard]] std::expected<const Board*, OrchError> board_state_latest(store::StoreTxn& tx, BoardState& state);

std::string stored_goal_key(std::string_view goal);

[[nodiscard]] std::expected<Board, OrchError> store_board_insert(store::StoreTxn& tx, std::string_view project,
                                                                 std::string by, std::string_view goal,
                                                                 std::optional<std::string> chat);

// On failure nothing is added to the change's boards.
[[nodiscard]] std::expected<Board, OrchError> store_board_apply_change(BoardState& state, store::StoreTxn& tx,
                                                                       std::string_view project, std::string by,
                                                                       std::string_view goal,
                                                                       std::optional<std::string> chat);

// Pointers into `boards`. Only each item's board and updated_ms are read, so
// a caller that knows each board's newest item may pass those alone.
std::vector<const Board*> board_activity_order(const rec::OrderedMap<Board>& boards,
                                               const rec::OrderedMap<WorkItem>& items);

}  // namespace qiv::orchestrate
