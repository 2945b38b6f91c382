/*
 * Reads copy items and boards out of the two maps in the orchestrator's state, and writes replace
 * or erase whole records by id. Each call takes the state lock once for all it does, so a merge or
 * reload is seen complete or not at all. Nothing here writes to the store.
 */
#include "qiv/orchestrate/state/work.hpp"

#include <utility>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"

namespace qiv::orchestrate {

namespace {

// Callers pass a map reached through a temporary guard, which lasts until the copy has been made.
template <typename Map>
std::optional<typename Map::mapped_type> copy_of(const Map& map, std::string_view id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

template <typename Map, typename Record>
void put_into(Map& map, Record record) {
  // The key is copied first, because the record's own id cannot be relied on once the record is
  // moved.
  auto id = record.id;
  map.insert_or_assign(std::move(id), std::move(record));
}

template <typename Map>
void erase_from(Map& map, std::string_view id) {
  if (auto it = map.find(id); it != map.end()) map.erase(it);
}

}  // namespace

std::optional<WorkItem> OrchWork::item(std::string_view id) const { return copy_of(orch_.state()->works, id); }

std::optional<Board> OrchWork::board(std::string_view id) const { return copy_of(orch_.state()->boards, id); }

std::vector<WorkItem> OrchWork::items() const {
  std::vector<WorkItem> out;
  auto s = orch_.state();
  out.reserve(s->works.size());
  for (const auto& [id, item] : s->works) out.push_back(item);
  return out;
}

// One guard spans both loops, so no change can fall between the boards and the items.
WorkTables OrchWork::tables() const {
  WorkTables out;
  auto s = orch_.state();
  out.boards.reserve(s->boards.size());
  for (const auto& [id, board] : s->boards) out.boards.push_back(board);
  out.items.reserve(s->works.size());
  for (const auto& [id, item] : s->works) out.items.push_back(item);
  return out;
}

void OrchWork::put(WorkItem item) { put_into(orch_.state()->works, std::move(item)); }

void OrchWork::put(Board board) { put_into(orch_.state()->boards, std::move(board)); }

void OrchWork::merge(std::vector<Board> boards, std::span<const std::string> gone_boards, std::vector<WorkItem> items,
                     std::span<const std::string> gone_items) {
  auto s = orch_.state();
  // Puts run before erases, so an id given both as a record and as gone ends up gone. Erasing an
  // id that is not held does nothing.
  for (auto& board : boards) put_into(s->boards, std::move(board));
  for (const auto& id : gone_boards) erase_from(s->boards, id);
  for (auto& item : items) put_into(s->works, std::move(item));
  for (const auto& id : gone_items) erase_from(s->works, id);
}

void OrchWork::reload(std::vector<Board> boards, std::vector<WorkItem> items) {
  auto s = orch_.state();
  s->boards.clear();
  s->works.clear();
  for (auto& board : boards) put_into(s->boards, std::move(board));
  for (auto& item : items) put_into(s->works, std::move(item));
}

// The caller owns the returned lock and must keep it in a named variable; a dropped result would
// unlock at once.
std::unique_lock<std::mutex> OrchWork::writing() { return std::unique_lock(orch_.work_writes_); }

OrchWork Orchestrator::work() { return OrchWork(*this); }

}  // namespace qiv::orchestrate
