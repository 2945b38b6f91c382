// Settling a finished task into its work item, once per outcome.
//
// A task that belongs to a work item (its `item`) leaves one log line on the
// item when it ends, and moves it: a done task makes the item done and a
// cancelled one sends a doing item back to todo (both only when no other task
// of the item is still open); a failed task blocks the item with
// "<task> failed: <reason>" unless it is done already.
//
// The outcome applied is remembered in a settled record (kind
// "orch_work_settled", id "<item>/<task>"): the task's state, result, error,
// finished_ms and outputs as one JSON array. Settling an outcome equal to the
// remembered one changes nothing, so a repeated finish, the reload at start
// and a recovery after a crash write once; running the task again deletes the
// record, so its next outcome is applied anew.
//
// settle_work takes the state lock itself (board_change_tx); a task without
// an item runs no transaction at all.
//
//   OpeningHooks hooks = with_work_settling(std::move(hooks));
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

class Orchestrator;
struct OpeningHooks;

inline constexpr std::string_view kWorkSettledKind = "orch_work_settled";

// "<item>/<task>".
std::string work_settled_id(std::string_view item, std::string_view task);

// [state, result|null, error|null, finished_ms|null, outputs].
Json work_settled_fingerprint(const TaskRecord& task);

[[nodiscard]] std::expected<void, OrchError> settle_work(Orchestrator& orch, const TaskRecord& task);

// The hooks with settle_work as their settle_work.
OpeningHooks with_work_settling(OpeningHooks hooks);

}  // namespace qiv::orchestrate
