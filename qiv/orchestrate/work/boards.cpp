#include "qiv/orchestrate/work/boards.hpp"

#include <algorithm>
#include <utility>

#include "qiv/orchestrate/records/stored_tasks.hpp"
#include "qiv/orchestrate/records/text_cut.hpp"
#include "qiv/store/txn_ops.hpp"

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
  state.boards = QIV_TRY(boards_load(tx));
  state.items = QIV_TRY(work_items_load(tx));
  state.tasks = TxnRecords<TaskRecord>([&tx](std::string_view id) -> std::expected<std::optional<TaskRecord>, OrchError> {
    auto task = QIV_TRY(fetch_record<TaskRecord>(tx, kTaskRecordKind, id));
    // A row stored under another id than its record's own is not that task.
    if (task && task->id != id) return std::nullopt;
    return task;
  });
  state.agents = TxnRecords<AgentRecord>([&tx](std::string_view name) -> std::expected<std::optional<AgentRecord>, OrchError> {
    auto agent = QIV_TRY(fetch_record<AgentRecord>(tx, kAgentRecordKind, agent_record_id(tx.scope(), name)));
    if (agent && agent->name != name) return std::nullopt;
    return agent;
  });
  return state;
}

std::string stored_goal_key(std::string_view goal) {
  return board_goal_key(trim_and_cut(goal, kBoardGoalChars));
}

std::expected<Board, OrchError> store_board_apply_change(rec::OrderedMap<Board>& boards, store::StoreTxn& tx,
                                                         std::string_view project, std::string by,
                                                         std::string_view goal, std::optional<std::string> chat) {
  const std::string key = stored_goal_key(goal);
  for (const auto& [id, board] : boards)
    if (board_goal_key(board.goal) == key) return board;
  Board board = Board::make(std::string(project), std::move(by), goal, std::move(chat));
  QIV_TRY(orch_store(store::store_tx_record_insert(tx, kBoardKind, board.id, board.write_json())));
  boards.insert_or_assign(board.id, board);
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
