#include "qiv/orchestrate/work/boards.hpp"

#include <algorithm>
#include <utility>

#include "qiv/orchestrate/records/stored_tasks.hpp"
#include "qiv/orchestrate/records/text_cut.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_windows.hpp"

namespace qiv::orchestrate {

std::expected<rec::OrderedMap<Board>, OrchError> boards_load(store::StoreTxn& tx) {
  const auto values = QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, kBoardKind)));
  rec::OrderedMap<Board> boards;
  for (const auto& value : values) {
    auto board = QIV_TRY(orch_read(Board::from_value(value)));
    std::string id = board.id;
    boards.insert_or_assign(std::move(id), std::move(board));
  }
  return boards;
}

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

std::expected<rec::OrderedMap<WorkItem>, OrchError> work_items_load(store::StoreTxn& tx) {
  const auto values = QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, kWorkItemKind)));
  rec::OrderedMap<WorkItem> items;
  for (const auto& value : values) {
    auto item = QIV_TRY(orch_read(WorkItem::from_value(value)));
    std::string id = item.id;
    items.insert_or_assign(std::move(id), std::move(item));
  }
  return items;
}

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

std::expected<std::vector<const Board*>, OrchError> board_state_boards(store::StoreTxn& tx, BoardState& state) {
  if (!state.boards_listed) {
    for (auto& [id, board] : QIV_TRY(boards_load(tx))) state.boards.adopt(id, std::move(board));
    state.boards_listed = true;
  }
  std::vector<const Board*> boards;
  for (const auto& [id, board] : state.boards.kept()) boards.push_back(&board);
  return boards;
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

std::expected<std::optional<WorkItem>, OrchError> board_newest_item(store::StoreTxn& tx, std::string_view board) {
  static_assert(kWorkItemKind == std::string_view(store::kWorkItemsByBoard.kind));
  auto newest = QIV_TRY(orch_store(store::store_tx_record_newest(tx, store::kWorkItemsByBoard, board)));
  if (!newest) return std::nullopt;
  return QIV_TRY(orch_read(WorkItem::from_value(*newest)));
}

std::expected<const Board*, OrchError> board_state_latest(store::StoreTxn& tx, BoardState& state) {
  rec::OrderedMap<Board> boards;
  rec::OrderedMap<WorkItem> newest;
  for (const Board* board : QIV_TRY(board_state_boards(tx, state))) {
    boards.insert_or_assign(board->id, *board);
    // The change's own version of an item stands for the stored one.
    auto item = QIV_TRY(board_newest_item(tx, board->id));
    if (item && !state.items.kept().contains(item->id) && !state.items.gone().contains(item->id))
      newest.insert_or_assign(item->id, std::move(*item));
  }
  for (const auto& [id, item] : state.items.kept()) newest.insert_or_assign(id, item);
  const auto order = board_activity_order(boards, newest);
  if (order.empty()) return nullptr;
  return &state.boards.kept().find(order.front()->id)->second;
}

std::string stored_goal_key(std::string_view goal) {
  return board_goal_key(trim_and_cut(goal, kBoardGoalChars));
}

namespace {

std::expected<Board, OrchError> insert_board(store::StoreTxn& tx, std::string_view project, std::string by,
                                             std::string_view goal, std::optional<std::string> chat) {
  Board board = Board::make(std::string(project), std::move(by), goal, std::move(chat));
  QIV_TRY(orch_store(store::store_tx_record_insert(tx, kBoardKind, board.id, board.write_json())));
  return board;
}

}  // namespace

std::expected<Board, OrchError> store_board_apply_change(rec::OrderedMap<Board>& boards, store::StoreTxn& tx,
                                                         std::string_view project, std::string by,
                                                         std::string_view goal, std::optional<std::string> chat) {
  const std::string key = stored_goal_key(goal);
  for (const auto& [id, board] : boards)
    if (board_goal_key(board.goal) == key) return board;
  Board board = QIV_TRY(insert_board(tx, project, std::move(by), goal, std::move(chat)));
  boards.insert_or_assign(board.id, board);
  return board;
}

std::expected<Board, OrchError> store_board_apply_change(BoardState& state, store::StoreTxn& tx,
                                                         std::string_view project, std::string by,
                                                         std::string_view goal, std::optional<std::string> chat) {
  const std::string key = stored_goal_key(goal);
  for (const Board* board : QIV_TRY(board_state_boards(tx, state)))
    if (board_goal_key(board->goal) == key) return *board;
  Board board = QIV_TRY(insert_board(tx, project, std::move(by), goal, std::move(chat)));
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
