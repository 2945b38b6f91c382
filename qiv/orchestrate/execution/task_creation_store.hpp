// The store transaction that creates a task: claims the work item the task
// is for, inserts the task as a new record and stores its rule bindings, all
// or nothing.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/budget.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

// A task's budget: each limit the spec sets, else the agent's.
Budget budget_overlay(Budget agent, const std::optional<Budget>& spec);

// A task id: "t-" and the first 8 characters of a new random UUID.
std::string new_task_id();

// Refusals of the item claim: "no board item `<item>`" and "<item> is being
// worked on by <agent> (<task>); wait for it or pick another item".
//
// Task ids are short, so one may already be taken (in any project): the
// task then gets a fresh id from `draw_id` (the record's id changes) before
// its bindings, scoped to the task, are written. Answers the claimed item,
// none without `item`.
[[nodiscard]] std::expected<std::optional<WorkItem>, OrchError> store_create_task_tx(
    store::Store& store, std::string_view project, std::string_view objective, const std::optional<std::string>& item,
    std::string_view agent, TaskRecord& task, std::span<const RuleBinding> rules,
    const std::function<std::string()>& draw_id = new_task_id);

}  // namespace qiv::orchestrate
