// Opening an orchestrator: what it is made from and the work other parts of
// the program start when it opens.
//
// Opening. Orchestrator::open is the only way to make one; it returns a
// std::shared_ptr, and every holder keeps one. There is no close: the object
// goes when the last reference goes, and its event feed closes with it.
//
//   OrchestratorConfig config{.project = project, .store = store};
//   config.schedule_tools = agents_schedule_services(runs);  // required
//   config.threads = &runtime_threads;   // where background work runs
//   config.hooks = hooks;                // the work other parts start at opening
//   auto orch = QIV_TRY(Orchestrator::open(std::move(config)));
//
// Background work. The opening hands the work that belongs to other parts of
// the program (loading stored records, the schedule dispatcher, recovering
// tasks cut off by a stop, settling unfinished automation runs, maintenance)
// to OpeningHooks; a hook left empty starts nothing, and without a thread set
// nothing is started at all. The periodic loops hold only a weak reference
// and end when the orchestrator goes; a recovery holds a counted reference
// until it is done. The destructor never joins a thread: it asks the loops to
// stop and returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/project.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/agent_settings.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::store {
class Store;
}  // namespace qiv::store

namespace qiv::runtime {
class Approvals;
class CancelScope;
class Engine;
}  // namespace qiv::runtime

namespace qiv::orchestrate {

inline constexpr std::uint64_t kDefaultTaskCapacity = 8;
inline constexpr std::chrono::seconds kDispatchPeriod{20};
inline constexpr std::chrono::seconds kMaintenancePeriod{300};

// The queue reason of a task taken up again after a restart.
inline constexpr std::string_view kRestartedReason = "continues after a restart";
// The error of a restarted task whose agent no longer exists.
inline constexpr std::string_view kAgentGoneError = "interrupted: the process stopped while it ran; its agent is gone";

// The work an opening starts on behalf of other parts of the program. Each
// hook is optional; an empty one is skipped. Hooks run on the opening's
// thread or on background threads and may take the state lock.
struct OpeningHooks {
  // Fills the state from the store and returns the ids of the tasks it took
  // up again, in order. A failure fails the opening.
  std::function<std::expected<std::vector<std::string>, OrchError>(Orchestrator&)> load;
  // One round of the schedule dispatcher: the first at once, then one every
  // kDispatchPeriod.
  std::function<void(Orchestrator&, std::stop_token)> dispatch_round;
  // Hands a task that may run now to the dispatcher.
  std::function<std::expected<void, OrchError>(Orchestrator&, const std::string& task)> dispatch_ready;
  // Ends a task (with its end state and error) and completes what depends
  // on its end.
  std::function<void(Orchestrator&, const std::string& task, TaskState end, const std::string& error)>
      finish_pending_task_changes;
  // Settles automation runs and results the previous process left
  // unfinished. A failure fails the opening.
  std::function<std::expected<void, OrchError>(Orchestrator&)> settle_unfinished;
  // One maintenance round, every kMaintenancePeriod after a successful
  // opening.
  std::function<void(Orchestrator&, std::stop_token)> maintain;
  // Claims an automation run nobody alive drives and starts its driver
  // (automation/run_driver.hpp RunDrivers::settle); none: runs are not
  // driven here.
  std::function<std::expected<void, OrchError>(Orchestrator&, const std::string& run)> settle_run;

  // What loading calls for tasks it ends or finds ended:
  // Settles the work item a finished task worked for; a failure fails the
  // loading.
  std::function<std::expected<void, OrchError>(Orchestrator&, const TaskRecord& task)> settle_work;
  // Brings a work submission's item in line with its General turn's result;
  // a failure fails the loading.
  std::function<std::expected<void, OrchError>(Orchestrator&, const std::string& submission)> resync_work_submission;
  // Posts a finished task's outcome into the chat it reports to (when it is
  // not reported yet), given the task's id; its failures are its own.
  std::function<void(Orchestrator&, const std::string& task)> post_task_outcome;
};

struct OrchestratorConfig {
  Project project;
  std::shared_ptr<store::Store> store;
  std::uint64_t task_capacity = kDefaultTaskCapacity;  // tasks of the project that may run at once
  // Where background work runs; used only while opening. None: nothing is
  // started (the state is still loaded).
  ThreadSet* threads = nullptr;
  std::shared_ptr<const OpeningHooks> hooks;
  // The wall clock in milliseconds since the Unix epoch; the system clock
  // when empty.
  std::function<std::uint64_t()> now_ms;
  // The model layer; none in an orchestrator that runs no task.
  std::shared_ptr<ModelSource> models;
  // Cancelled when the runtime stops; none for a runtime that never stops.
  std::shared_ptr<runtime::CancelScope> runtime_stop;
  // The check of a new task's agent conversation; without it a task naming
  // one is refused.
  std::shared_ptr<TaskInputChecks> input_checks;
  // The agent profiles offered besides the built-in `coordinator`, which the
  // orchestrator adds last; the settings of a profile named `coordinator`
  // here (the runtime's instruction texts and tools) become the built-in's.
  std::vector<AgentProfile> profiles;
  // The outside agent programs an agent's model may name; none knows none.
  std::shared_ptr<AgentPrograms> programs;
  // The runtime's action engine: its adapters for the project are the
  // capabilities an agent made from a chat may be given; none offers none.
  std::shared_ptr<const runtime::Engine> engine;
  // The action engine's approvals: an answer recorded on a task keeps what
  // it grants there; none keeps no grant.
  std::shared_ptr<runtime::Approvals> approvals;
  // What the schedule tools of the agents use beyond the orchestrator
  // (agents_schedule_services). Required: they rank above the state, so the
  // opener brings them; opening without them is a programming error.
  std::shared_ptr<const ScheduleToolServices> schedule_tools;
  // The runtime's settings of agent turns (see RuntimeAgentSettings).
  RuntimeAgentSettings agent_settings;
  // Told, in this order, when a thread session of an ended agent goes
  // (qiv/orchestrate/state/general_lanes.hpp).
  std::vector<std::shared_ptr<OwnerListener>> owner_listeners;
};

}  // namespace qiv::orchestrate
