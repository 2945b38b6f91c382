/*
 * Settles a new task's id and writes its records in one transaction. The order matters: the id is
 * fixed first, because the item claim, the task record and the rule bindings all carry it. The
 * work is done on a copy of the task, and the caller's record changes only when the transaction
 * succeeds. The budget and id helpers touch no store and serve the code that prepares the task.
 */
#include "qiv/orchestrate/execution/task_creation_store.hpp"

#include <utility>

#include "qiv/core/records/uuid.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/work/boards.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

template <typename T>
void overlay(std::optional<T>& base, const std::optional<T>& over) {
  // A limit that is set replaces the base whatever its size, so a spec can raise an agent's limit
  // as well as lower it.
  if (over) base = over;
}

}  // namespace

Budget budget_overlay(Budget agent, const std::optional<Budget>& spec) {
  if (!spec) return agent;
  overlay(agent.max_steps, spec->max_steps);
  overlay(agent.max_tokens, spec->max_tokens);
  overlay(agent.timeout_secs, spec->timeout_secs);
  overlay(agent.max_model_calls, spec->max_model_calls);
  overlay(agent.max_delegations, spec->max_delegations);
  return agent;
}


namespace {

// How many ids are drawn before a taken id fails the creation: with 2^32
// ids a second collision in a row means something else is wrong.
constexpr int kIdDraws = 4;

// The query asks by kind and id and names no project, so an id used in another project counts as
// taken.
std::expected<bool, OrchError> task_id_taken(store::StoreTxn& tx, std::string_view id) {
  auto st = QIV_TRY(orch_store(tx.connection().prepare("SELECT 1 FROM records WHERE kind=?1 AND id=?2")));
  st.bind(1, kTaskRecordKind).bind(2, id);
  return QIV_TRY(orch_store(st.step()));
}

// Reads the item, checks who holds it and writes it back within the caller's transaction, so a
// later error there undoes the claim too.
std::expected<std::optional<WorkItem>, OrchError> claim_item(store::StoreTxn& tx, const std::string& item_id,
                                                             std::string_view objective, std::string_view agent,
                                                             std::string_view task) {
  auto state = QIV_TRY(board_state_load(tx));
  const auto found = state.items.find(item_id);
  // Asked before the comparison with end(), so that a failed read is not reported as a missing
  // item.
  if (const auto& failed = state.items.failure()) return std::unexpected(*failed);
  if (found == state.items.end()) return std::unexpected(orch_refusal("no board item `" + item_id + "`"));
  WorkItem item = found->second;
  // An unfinished task of another agent holds the item, however many of
  // this agent's own came after it.
  for (auto it = item.tasks.rbegin(); it != item.tasks.rend(); ++it) {
    auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kTaskRecordKind, *it)));
    // An id whose record is no longer found holds nothing and is passed over.
    if (!value) continue;
    auto other = QIV_TRY(orch_read(TaskRecord::read_json(*value)));
    // Finished tasks and the agent's own do not block. If bob's running task is followed by one of
    // ann's, ann's new claim passes over her own and is refused because of bob's.
    if (!is_unfinished(other.state) || other.owner == agent) continue;
    return std::unexpected(orch_refusal(item_id + " is being worked on by " + other.owner + " (" + other.id +
                                        "); wait for it or pick another item"));
  }
  item.tasks.emplace_back(task);
  item.owner = std::string(agent);
  if (item.state != WorkState::doing) {
    item.state = WorkState::doing;
    // An item taken up again must not keep the time it was done.
    item.done_ms.reset();
  }
  item.blocked.reset();
  // step_shown in task_brief.cpp matches this wording to keep the step out of the task's own
  // brief; a change here must be made there too.
  work_item_log_append(item, agent, "started " + std::string(task) + ": " + clip_trimmed(objective, 100));
  auto value = item.write_json();
  if (!value) return std::unexpected(orch_json_error(std::move(value).error().message));
  QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kWorkItemKind, item.id, *value)));
  return item;
}

}  // namespace

// Eight hex digits give the 2^32 ids that kIdDraws reckons with.
std::string new_task_id() { return "t-" + new_uuid_v4().substr(0, 8); }

std::expected<std::optional<WorkItem>, OrchError> store_create_task_tx(
    store::Store& store, std::string_view project, std::string_view objective, const std::optional<std::string>& item,
    std::string_view agent, TaskRecord& task, std::span<const RuleBinding> rules,
    const std::function<std::string()>& draw_id) {
  TaskRecord drafted = task;
  auto created = store::store_guarded_txn(
      store, project, [&](store::StoreTxn& tx) -> std::expected<std::optional<WorkItem>, OrchError> {
        // The id that came with the task is the first of the four tried, so draw_id is called at
        // most three times before the refusal.
        for (int draw = 1; QIV_TRY(task_id_taken(tx, drafted.id)); ++draw) {
          if (draw == kIdDraws) return std::unexpected(orch_refusal("no free task id; try again"));
          drafted.id = draw_id();
        }
        std::optional<WorkItem> claimed;
        if (item) claimed = QIV_TRY(claim_item(tx, *item, objective, agent, drafted.id));
        QIV_TRY(orch_store(store::store_tx_record_insert(tx, kTaskRecordKind, drafted.id, drafted.write_json())));
        for (const auto& rule : rules) {
          // The ruleset and version are kept, but the scope that came with the rule is replaced by
          // this task's.
          RuleBinding binding{rule.ruleset, rule.version, RuleScope{TaskRuleScope{drafted.id}}};
          // Records are written under the scope of their transaction object, so the binding needs
          // one with its own key; sharing the connection keeps it in the same transaction.
          store::StoreTxn scoped(rule_scope_key(binding.scope), tx.connection());
          QIV_TRY(orch_store(store::store_tx_record_upsert(scoped, kRuleBindingKind, rule_binding_id(binding),
                                                           rec::write_value(binding))));
        }
        return claimed;
      });
  // After a failure the caller still holds the task with the id it passed in.
  if (created) task = std::move(drafted);
  return created;
}

}  // namespace qiv::orchestrate
