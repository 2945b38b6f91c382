// Loading a project's stored records when its orchestrator opens, and taking
// up what a stop of the previous process cut off.
//
//   OpeningHooks hooks;
//   hooks.load = load_records;             // fills the state, answers the restarted ids
//   hooks.maintain = maintain_capacity;    // the capacity source's maintenance
//
// load_records reads the project's agents, tasks, message edges, schedules,
// boards and work items into the state; records that do not read are
// skipped there (the orphan repair reads agents, tasks, boards and work items
// again and fails on one). For every unfinished task it decides whether
// another live process still runs it (judged by pid and process start time,
// never by the pid alone) and otherwise queues it again ("continues after a
// restart"), sets it waiting for its answer, or fails it when a
// side-effecting call may have been cut off half way. A submitted task is
// claimed for this orchestrator first (only with background threads); the
// claim's lease stays with the task's entry while it is unfinished.
//
// It aborts with the store's error when a listing or a single-record read
// fails (also the listing of calls for the cut-off check: re-queuing blindly
// could repeat a change that may already have happened), with the JSON error
// when a task named by an agent or a work submission does not read, and with
// the claim's, the repair's or a hook's error. Records already rewritten by
// the claim, schedule deletion and repair transactions stay rewritten.
//
// Phase A holds the state lock across every read and the claim and repair
// transactions (lock order: state, then the store's writer). Phase B, with
// the lock released, persists the restarted and failed tasks, announces the
// failed ones, settles their work, posts outcomes and reconciles the General
// turns of work submissions; last, the leases of tasks that ended are given
// back.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/execution_lease.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kStoppedCallSummary = "stopped: the process stopped";
inline constexpr std::string_view kYourAnswer = "your answer";
inline constexpr std::string_view kOrphanBoardGoal = "Board";

[[nodiscard]] std::expected<std::vector<std::string>, OrchError> load_records(Orchestrator& orch);

// One maintenance round: the capacity source's own; nothing without one.
void maintain_capacity(Orchestrator& orch, std::stop_token stop);

// "interrupted: the process stopped while it ran during <action>, which may or
// may not have happened. Check, then run the task again".
std::string interrupted_task_error(std::string_view action);

// The first call, oldest first, made at or after start_ms, of mutate risk,
// that a stop cut off: running without an owner process, or whose owner
// process is gone, or ended with the interrupted-call error.
std::optional<Invocation> find_interrupted_call(std::span<const Invocation> calls, std::uint64_t start_ms);

// The action of the cut-off call among the scope's calls, if any; none when
// the calls cannot be listed (logged).
[[nodiscard]] std::optional<std::string> interrupted_call_action(store::Store& store, std::string_view scope,
                                                                 std::uint64_t start_ms);

// Claims a stored submitted task for this orchestrator: the task as the
// claim left it, and a lease when the claim changed it.
[[nodiscard]] std::expected<std::pair<TaskRecord, std::optional<ExecutionLease>>, OrchError> claim_submission_task(
    Orchestrator& orch, std::string_view task);

struct ProjectWork {
  std::map<std::string, Board, std::less<>> boards;
  std::map<std::string, WorkItem, std::less<>> works;
};

// In one transaction: reads the project's boards, work items and agents
// (one that does not read fails the whole transaction; a task that does not
// read is left to itself, as the loading leaves it); when a work
// item names a board that does not exist, points every such item at the
// board whose goal is "Board" (compared as goal keys), made by "user" when
// there is none. Answers the boards and work items as they now stand.
[[nodiscard]] std::expected<ProjectWork, OrchError> repair_orphaned_work_items(Orchestrator& orch);

}  // namespace qiv::orchestrate
