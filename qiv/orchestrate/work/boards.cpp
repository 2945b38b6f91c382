#include "qiv/orchestrate/work/boards.hpp"

#include <algorithm>
#include <utility>

#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_tasks.hpp"
#include "qiv/core/text.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_windows.hpp"

namespace qiv::orchestrate {

namespace {

// The project's record of a kind under an id, read as its form.
template <typename T>
std::expected<std::optional<T>, OrchError> fetch_record(store::StoreTxn& tx, std::string_view kind,
                                                        std::string_view id) {
  const auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kind, id)));
  if (!value) return std::nullopt;
  return std::optional<T>(QIV_TRY(orch_read(T::read_json(*value))));
}

// A change's lazy reads of one kind by id; a row stored under another id
// than its record's own is not that record.
template <typename T, typename Read>
TxnRecords<T> records_by_id(store::StoreTxn& tx, std::string_view kind, Read read) {
  return TxnRecords<T>([&tx, kind, read](std::string_view id) -> std::expected<std::optional<T>, OrchError> {
    const auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kind, id)));
    if (!value) return std::nullopt;
    auto record = QIV_TRY(orch_read(read(*value)));
    if (record.id != id) return std::nullopt;
    return std::optional<T>(std::move(record));
  });
}

}  // namespace

std::expected<BoardState, OrchError> board_state_load(store::StoreTxn& tx) {
  BoardState state;
  state.boards = records_by_id<Board>(tx, kBoardKind, [](const Json& v) { return Board::from_value(v); });
  state.items = records_by_id<WorkItem>(tx, kWorkItemKind, [](const Json& v) { return WorkItem::from_value(v); });
  state.tasks = records_by_id<TaskRecord>(tx, kTaskRecordKind, [](const Json& v) { return TaskRecord::read_json(v); });
  state.agents = TxnRecords<AgentRecord>([&tx](std::string_view name) -> std::expected<std::optional<AgentRecord>, OrchError> {
    auto agent = QIV_TRY(fetch_record<AgentRecord>(tx, kAgentRecordKind, agent_record_id(tx.scope(), name)));
    if (agent && agent->name != name) return std::nullopt;
    return agent;
  });
  return state;
}

std::expected<std::vector<const WorkItem*>, OrchError> board_state_items_on(store::StoreTxn& tx, BoardState& state,
                                                                           std::string_view board) {
  static_assert(kWorkItemKind == std::string_view(store::kWorkItemsByBoard.kind));
  if (!state.boards_with_items.contains(board)) {
    for (const auto& value : QIV_TRY(orch_store(store::store_tx_records_of_group(tx, store::kWorkItemsByBoard, board)))) {
      auto item = QIV_TRY(orch_read(WorkItem::from_value(value)));
      std::string id = item.id;
      state.items.adopt(std::move(id), std::move(item));
    }
    state.boards_with_items.emplace(board);
  }
  std::vector<const WorkItem*> items;
  for (const auto& [id, item] : state.items.kept())
    if (item.board == board) items.push_back(&item);
  return items;
}

namespace {

// What a record of a newest walk offers: its time and the board it counts for.
using Offer = std::optional<std::pair<std::uint64_t, std::string>>;

// Walks a newest index from the top, handing what each record offers to
// `offer`, until the records are older than `top` (the latest time offered
// so far, kept by `offer`): what is older cannot be the latest.
template <typename Take, typename Give>
std::expected<void, OrchError> walk_newest(store::StoreTxn& tx, const store::NewestIndex& index,
                                           const std::optional<std::uint64_t>& top, Take take, Give offer) {
  std::optional<OrchError> failure;
  QIV_TRY(orch_store(store::store_tx_records_newest_walk(tx, index, [&](const Json& value) {
    // An older record ends the walk before it is read as its form (which
    // might fail).
    if (top && value.is_object()) {
      const auto at = value.find(index.sort_field);
      const bool older = at == value.end() ? *top > 0 : at->is_number_unsigned() && at->get<std::uint64_t>() < *top;
      if (older) return false;
    }
    std::expected<Offer, OrchError> taken = take(value);
    if (!taken) {
      failure = std::move(taken).error();
      return false;
    }
    if (!*taken) return true;
    auto& [at, board] = **taken;
    if (top && at < *top) return false;
    offer(at, board);
    return true;
  })));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace

std::expected<const Board*, OrchError> board_state_latest(store::StoreTxn& tx, BoardState& state) {
  // A board's activity is the later of its creation and its newest item's
  // update, so the latest board holds the project's largest of either: the
  // newest boards and items are walked from their indexes down to it (the
  // change's own records stand for their stored versions), and the
  // greatest id among the boards at it wins.
  std::optional<std::uint64_t> top;
  std::vector<std::string> at_top;
  const auto offer = [&](std::uint64_t at, const std::string& board) {
    if (top && at < *top) return;
    if (!top || at > *top) at_top.clear();
    top = at;
    at_top.push_back(board);
  };
  // The change's own records first, so the walks stop at what they beat.
  for (const auto& [id, board] : state.boards.kept()) offer(board.created_ms, id);
  for (const auto& [id, item] : state.items.kept())
    if (state.boards.contains(item.board)) offer(item.updated_ms, item.board);
  static_assert(kBoardKind == std::string_view(store::kBoardsByCreation.kind));
  QIV_TRY(walk_newest(
      tx, store::kBoardsByCreation, top,
      [&](const Json& value) -> std::expected<Offer, OrchError> {
        auto board = QIV_TRY(orch_read(Board::from_value(value)));
        if (state.boards.holds(board.id)) return std::nullopt;
        Offer offered{{board.created_ms, board.id}};
        std::string id = board.id;
        state.boards.adopt(std::move(id), std::move(board));
        return offered;
      },
      offer));
  static_assert(kWorkItemKind == std::string_view(store::kWorkItemsByUpdate.kind));
  QIV_TRY(walk_newest(
      tx, store::kWorkItemsByUpdate, top,
      [&](const Json& value) -> std::expected<Offer, OrchError> {
        auto item = QIV_TRY(orch_read(WorkItem::from_value(value)));
        // An item whose board is missing counts for no board.
        if (state.items.holds(item.id) || !state.boards.contains(item.board)) return std::nullopt;
        return Offer{{item.updated_ms, item.board}};
      },
      offer));
  if (const auto& failed = state.boards.failure()) return std::unexpected(*failed);
  if (at_top.empty()) return nullptr;
  return &state.boards.find(std::ranges::max(at_top))->second;
}

std::expected<std::vector<const Board*>, OrchError> board_state_boards_with_goal(store::StoreTxn& tx,
                                                                                BoardState& state,
                                                                                std::string_view key) {
  static_assert(kBoardKind == std::string_view(store::kBoardsByGoalKey.by_key.kind));
  // SQLite cannot make a goal's key, so each board keeps its own and the
  // store's index finds the boards of a key. A board row written without
  // one (an older build, the sqlite3 shell) is read as well, once a change:
  // its goal is compared here.
  const auto adopt = [&](const std::vector<Json>& rows) -> std::expected<void, OrchError> {
    for (const auto& value : rows) {
      auto board = QIV_TRY(orch_read(Board::from_value(value)));
      std::string id = board.id;
      state.boards.adopt(std::move(id), std::move(board));
    }
    return {};
  };
  if (!state.keyless_boards_read) {
    QIV_TRY(adopt(QIV_TRY(orch_store(store::store_tx_records_lacking_key(tx, store::kBoardsByGoalKey)))));
    state.keyless_boards_read = true;
  }
  if (!state.goal_keys_read.contains(key)) {
    QIV_TRY(adopt(QIV_TRY(orch_store(store::store_tx_records_indexed(tx, store::kBoardsByGoalKey.by_key, key)))));
    state.goal_keys_read.emplace(key);
  }
  // The stored key only finds the rows; the goal as the change holds it
  // decides (a board the change renamed keeps its new goal).
  std::vector<const Board*> boards;
  for (const auto& [id, board] : state.boards.kept())
    if (board_goal_key(board.goal) == key) boards.push_back(&board);
  return boards;
}

std::string stored_goal_key(std::string_view goal) {
  return board_goal_key(clip_trimmed(goal, kBoardGoalChars));
}

std::expected<Board, OrchError> store_board_insert(store::StoreTxn& tx, std::string_view project, std::string by,
                                                   std::string_view goal, std::optional<std::string> chat) {
  Board board = QIV_TRY(unused_record<Board>(
      tx, kBoardKind, "board", [&] { return Board::make(std::string(project), by, goal, chat); }));
  QIV_TRY(orch_store(store::store_tx_record_insert(tx, kBoardKind, board.id, board_record_json(board))));
  return board;
}

std::expected<Board, OrchError> store_board_apply_change(BoardState& state, store::StoreTxn& tx,
                                                         std::string_view project, std::string by,
                                                         std::string_view goal, std::optional<std::string> chat) {
  const auto same = QIV_TRY(board_state_boards_with_goal(tx, state, stored_goal_key(goal)));
  if (!same.empty()) return *same.front();
  Board board = QIV_TRY(store_board_insert(tx, project, std::move(by), goal, std::move(chat)));
  state.boards.insert_or_assign(board.id, board);
  return board;
}

std::vector<const Board*> board_activity_order(const rec::OrderedMap<Board>& boards,
                                               const rec::OrderedMap<WorkItem>& items) {
  std::unordered_map<std::string_view, std::uint64_t> newest;
  for (const auto& [id, item] : items) {
    auto& at = newest[item.board];
    at = std::max(at, item.updated_ms);
  }
  std::vector<std::pair<std::uint64_t, const Board*>> timed;
  timed.reserve(boards.size());
  for (const auto& [id, board] : boards) {
    const auto found = newest.find(board.id);
    timed.emplace_back(std::max(board.created_ms, found == newest.end() ? std::uint64_t{0} : found->second), &board);
  }
  std::ranges::sort(timed, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->id > b.second->id;
  });
  std::vector<const Board*> out;
  out.reserve(timed.size());
  for (const auto& [at, board] : timed) out.push_back(board);
  return out;
}

}  // namespace qiv::orchestrate
