/*
 * Applies the end of a task to the work item it names, inside one board transaction. settle_work
 * looks the task up again in the board state, compares its fingerprint with the settled record,
 * and only for a new outcome lets apply_outcome edit a copy of the item. Item and settled record
 * are then written together, and the board and the event list are updated last.
 */
#include "qiv/orchestrate/work/settling.hpp"

#include <utility>

#include "qiv/core/timestamp.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/board_txn.hpp"
#include "qiv/orchestrate/work/work_reads.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

// Limits the task's own text, not the words before it: an error of 250 characters is cut to 200
// and an ellipsis.
constexpr std::size_t kOutcomeChars = 200;

// Whether a task of the item other than `task` is still open; tasks no longer
// stored do not count.
bool other_task_open(const BoardState& state, const WorkItem& item, std::string_view task) {
  for (const auto& id : item.tasks) {
    if (id == task) continue;
    auto other = state.tasks.find(id);
    if (other != state.tasks.end() && is_unfinished(other->second.state)) return true;
  }
  return false;
}

void apply_outcome(const BoardState& state, WorkItem& item, const TaskRecord& task) {
  const bool others_open = other_task_open(state, item, task.id);
  switch (task.state) {
    case TaskState::cancelled:
      work_item_log_append(item, task.owner, task.id + " was cancelled");
      if (!others_open && item.state == WorkState::doing) item.state = WorkState::todo;
      break;
    case TaskState::failed: {
      const std::string text =
          task.id + " failed: " + clip_trimmed(task.error.value_or("no reason given"), kOutcomeChars);
      work_item_log_append(item, task.owner, text);
      if (item.state != WorkState::done) item.blocked = text;
      break;
    }
    // settle_work has already turned away unfinished tasks, so what lands here ended without
    // failing or being cancelled.
    default:
      work_item_log_append(item, task.owner,
                           "finished " + task.id + ": " + clip_trimmed(task.result.value_or(""), kOutcomeChars));
      if (!others_open && item.state != WorkState::done) {
        item.state = WorkState::done;
        item.done_ms = qiv::unix_now_ms();
        // A block left by an earlier failed task would otherwise stay on the finished item.
        item.blocked.reset();
      }
      break;
  }
}

}  // namespace

std::string work_settled_id(std::string_view item, std::string_view task) {
  return std::string(item) + "/" + std::string(task);
}

// finished_ms is part of it, so two runs that both end with "ok" at 2000 and 3000 count as two
// outcomes.
Json work_settled_fingerprint(const TaskRecord& task) {
  return Json::array({std::string(task_state_name(task.state)), text_json_or_null(task.result), text_json_or_null(task.error),
                      task.finished_ms ? Json(*task.finished_ms) : Json(nullptr), rec::write_value(task.outputs)});
}

std::expected<void, OrchError> settle_work(Orchestrator& orch, const TaskRecord& task) {
  if (!task.item) return {};
  return board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& txn) -> std::expected<void, OrchError> {
    BoardState& state = txn.state;
    auto stored = state.tasks.find(task.id);
    if (stored == state.tasks.end() || is_unfinished(stored->second.state)) return {};
    const TaskRecord& ended = stored->second;
    if (!ended.item) return {};
    auto found = state.items.find(*ended.item);
    // An item with a run set is left alone, and no settled record is written for it.
    if (found == state.items.end() || found->second.run) return {};
    const std::string settled_id = work_settled_id(*ended.item, ended.id);
    const Json fingerprint = work_settled_fingerprint(ended);
    auto settled = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kWorkSettledKind, settled_id)));
    if (settled && *settled == fingerprint) return {};

    // Work on a copy, so that a failed write below leaves the board's item as it was.
    WorkItem item = found->second;
    apply_outcome(state, item, ended);
    QIV_TRY(work_item_put(tx, item));
    QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kWorkSettledKind, settled_id, fingerprint)));
    found->second = item;
    // The item is moved away here, so this has to follow the assignment to the board.
    txn.events.push_back(ev::Work{.item = std::move(item), .by = ended.owner});
    return {};
  });
}

OpeningHooks with_work_settling(OpeningHooks hooks) {
  hooks.settle_work = [](Orchestrator& orch, const TaskRecord& task) { return settle_work(orch, task); };
  return hooks;
}

}  // namespace qiv::orchestrate
