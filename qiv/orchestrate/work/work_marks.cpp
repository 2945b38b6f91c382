#include "qiv/orchestrate/work/work_marks.hpp"

#include <algorithm>
#include <set>

#include "qiv/core/timestamp.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/work/board_txn.hpp"
#include "qiv/orchestrate/work/work_reads.hpp"

namespace qiv::orchestrate {

namespace {

std::expected<void, OrchError> check_user(std::string_view user) {
  if (user.empty() || user.size() > kUserIdentityMaxBytes) {
    return std::unexpected(orch_refusal("a user identity is required"));
  }
  return {};
}

// A task belongs when, walking up its parents, one is listed on the item or
// names it; a task that is not there, has no parent or comes round again
// ends the walk outside.
bool task_belongs(const BoardState& state, const WorkItem& item, std::string id) {
  std::set<std::string> seen;
  for (;;) {
    if (!seen.insert(id).second) return false;
    const auto task = state.tasks.find(id);
    if (task == state.tasks.end()) return false;
    if ((std::ranges::find(item.tasks, id) != item.tasks.end()) || task->second.item == item.id) return true;
    if (!task->second.parent) return false;
    id = *task->second.parent;
  }
}

std::expected<bool, OrchError> run_belongs(store::StoreTxn& tx, const BoardState& state, const WorkItem& item,
                                           const WorkRunRef& run) {
  if (const auto* automation = std::get_if<AutomationRunRef>(&run)) return item.run == automation->run;
  if (const auto* task = std::get_if<TaskRunRef>(&run)) return task_belongs(state, item, task->task);
  const auto& general = std::get<GeneralRunRef>(run);
  const auto submission = QIV_TRY(stored_record<Submission>(tx, kSubmissionKind, general.receipt));
  return submission && submission->receipt.work == item.id;
}

}  // namespace

std::expected<WorkItem, OrchError> archive_work_item(Orchestrator& orch, std::string_view user, std::string_view id,
                                                     bool archived) {
  QIV_TRY(check_user(user));
  WorkItem changed;
  QIV_TRY(board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& txn) -> std::expected<void, OrchError> {
    auto found = txn.state.items.find(id);
    if (found == txn.state.items.end()) return std::unexpected(orch_refusal("no board item `" + std::string(id) + "`"));
    WorkItem item = found->second;
    std::erase(item.archived_by, user);
    if (archived) item.archived_by.emplace_back(user);
    QIV_TRY(work_item_put(tx, item));
    found->second = item;
    txn.events.push_back(ev::Work{.item = item, .by = std::string(user)});
    changed = std::move(item);
    return {};
  }));
  return changed;
}

std::expected<void, OrchError> resolve_work_failure(Orchestrator& orch, std::string_view user, std::string_view id,
                                                    const WorkRunRef& run, std::string_view digest, bool resolved) {
  QIV_TRY(check_user(user));
  return board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& txn) -> std::expected<void, OrchError> {
    const auto found = txn.state.items.find(id);
    if (found == txn.state.items.end()) return std::unexpected(orch_refusal("the work item is unavailable"));
    const WorkItem& item = found->second;
    if (!QIV_TRY(run_belongs(tx, txn.state, item, run))) {
      return std::unexpected(orch_refusal("this execution belongs to another work item"));
    }
    const auto failure = QIV_TRY(work_run_failure(tx, run));
    if (!failure) return std::unexpected(orch_refusal("this execution no longer has that failure"));
    if (failure->digest != digest) return std::unexpected(orch_refusal("the failure changed; review its current result"));
    const std::string key = work_resolution_key(user, item.id, run);
    if (resolved) {
      const WorkResolution mark{.work = item.id, .user = std::string(user), .run = run,
                                .digest = std::string(digest), .at_ms = qiv::unix_now_ms()};
      QIV_TRY(store_record(tx, kWorkResolutionKind, key, mark, false));
    } else {
      QIV_TRY(orch_store(store::store_tx_record_delete_scoped(tx, kWorkResolutionKind, key)));
    }
    txn.events.push_back(ev::Work{.item = item, .by = std::string(user)});
    return {};
  });
}

}  // namespace qiv::orchestrate
