#include "qiv/orchestrate/work/board_txn.hpp"

#include <utility>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

std::expected<void, OrchError> board_change_tx(Orchestrator& orch, const BoardChangeBody& body,
                                               const BoardCommitted& committed) {
  auto state = orch.state();
  auto outcome = store::store_guarded_txn(orch.store(), orch.project_id(),
                                          [&](store::StoreTxn& tx) -> std::expected<BoardChange, OrchError> {
                                            BoardChange change{.state = QIV_TRY(board_state_load(tx)), .events = {}};
                                            QIV_TRY(body(tx, change));
                                            // A task or agent the body read but could not decode
                                            // fails the change, as an unreadable item does.
                                            if (auto failed = change.state.failure()) return std::unexpected(*failed);
                                            return change;
                                          });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  state->boards.clear();
  for (auto& [id, board] : outcome->state.boards) state->boards.insert_or_assign(id, std::move(board));
  state->works.clear();
  for (auto& [id, item] : outcome->state.items) state->works.insert_or_assign(id, std::move(item));
  if (committed) committed(*state);
  for (auto& event : outcome->events) orch.emit_event(std::move(event));
  return {};
}

std::expected<void, OrchError> work_item_put(store::StoreTxn& tx, const WorkItem& item) {
  auto value = item.write_json();
  if (!value) return std::unexpected(orch_json_error(value.error().message));
  return orch_store(store::store_tx_record_upsert(tx, kWorkItemKind, item.id, *value));
}

}  // namespace qiv::orchestrate
