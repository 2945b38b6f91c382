// The orchestrator of one project: the shared object that holds the project's
// agents, tasks and messages between agents in memory, mirrors every change
// in the store, keeps the project's event log and carries messages between
// agents. It is made by Orchestrator::open (state/opening.hpp says how it
// opens and what it starts in the background).
//
// State. Everything in memory sits behind one lock, which only the faces and
// the state's own operations take (state/orchestrator_state.hpp). A holder
// that fails while holding it poisons it, and the next attempt to take it is
// fatal. The lock is held for lookups and small changes only: nothing
// waits, writes to the store or emits an event while holding it. Admission,
// task creation and agent making check under it, write the store with it
// released and take their records in after. Lock order: handoff_lock(),
// then agent_tool_lock(), then work().writing(), then a task's delegation
// lock (tasks().delegation_lock), then the emit lock (events().emit_entering
// takes the state lock inside it), then state(), then an agent's state watch
// or a running turn's steering inbox; nothing holding one of those takes
// state(). The store's writer comes last.
//
// Changes. Every change of one task or agent takes the lock, changes the
// record, takes a versioned copy (TaskEntry::changed), releases the lock and
// writes the copy to the store (tasks().persist / agents().persist). The store
// write is made after the lock is released, so two changes of one record may
// reach the store in either order; the version keeps a copy from overwriting
// a newer one. A failed write is logged, never undoes the change and never
// fails the operation.
//
// Events. The event log is its own face, events() (state/events.hpp): every
// listener sees events in seq order and a feed resumed "after seq n" never
// skips one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/broadcast.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/state/agent_settings.hpp"
#include "qiv/orchestrate/state/general_ownership.hpp"
#include "qiv/orchestrate/state/messages.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime {
class Approvals;
class CancelScope;
class Engine;
struct HarnessEvent;
namespace harness {
class SteerQueue;
}  // namespace harness
}  // namespace qiv::runtime

// The types below reach the orchestrator's interface only by reference, by
// pointer or as parameters: their headers stay out of every includer's
// compile (event.hpp, model_source.hpp, changes.hpp, outcome_watch.hpp,
// opening.hpp, ...).
namespace qiv::orchestrate {

struct EventKind;
struct MailParts;
struct ModelBinding;
struct OrchestratorState;
struct RunFacts;
struct WorkReceipt;
struct WorkSubmission;
struct WorkTarget;

inline constexpr std::size_t kEventFeedCapacity = 1024;

// The log target of the orchestrator's warnings.
inline constexpr std::string_view kOrchestratorLog = "qiv_orchestrate::orchestrator";

class OrchAgents;
class OrchEvents;
class OrchSchedules;
class OrchTasks;
class OrchWork;

class Orchestrator : public std::enable_shared_from_this<Orchestrator> {
  struct Passkey {};
  friend class OrchAgents;
  friend class OrchEvents;
  friend class OrchSchedules;
  friend class OrchTasks;
  friend class OrchWork;

 public:
  // Builds the orchestrator, loads it (hooks->load) and, with a thread set,
  // settles unfinished work, then starts its background work: the
  // dispatcher; for each task taken up again, a task_queued event when it is
  // queued and a hand-off to the dispatcher, or a recovery that fails it when
  // its agent is gone; then maintenance. Two openings of one project in this
  // process load and settle it in turn. Fails when the config has no store or
  // a task capacity of 0, when the store's root cannot be resolved, or when
  // loading or settling fails; every step that can fail runs before any
  // thread starts, so a failed opening started nothing.
  [[nodiscard]] static std::expected<std::shared_ptr<Orchestrator>, OrchError> open(OrchestratorConfig config);

  Orchestrator(Passkey, OrchestratorConfig config);
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;
  ~Orchestrator();

  // ---- Identity and shared services ----

  const Project& project() const { return project_; }
  const std::string& project_id() const { return project_.id; }
  // This opening's identity as the owner of task executions (a fresh UUID).
  const std::string& owner_id() const { return owner_id_; }
  // "orch:" and the project id.
  const std::string& event_stream() const { return event_stream_; }
  store::Store& store() const { return *store_; }
  const std::shared_ptr<store::Store>& store_handle() const { return store_; }
  // The capacity source (task execution knows it as models); none in an
  // orchestrator that runs no task.
  const std::shared_ptr<CapacitySource>& capacity() const { return models_; }
  // The runtime's services the configuration gave (see OrchestratorConfig).
  const std::shared_ptr<const runtime::Engine>& engine() const { return engine_; }
  const std::shared_ptr<runtime::Approvals>& approvals() const { return approvals_; }
  const ScheduleToolServices& schedule_tools() const { return *schedule_tools_; }
  // The agent programs an agent's model may name; none knows none.
  const std::shared_ptr<AgentPrograms>& programs() const { return programs_; }
  // The check of a new task's agent conversation; none refuses a task that
  // names one.
  const std::shared_ptr<TaskInputChecks>& input_checks() const { return input_checks_; }
  const std::vector<std::shared_ptr<OwnerListener>>& owner_listeners() const { return owner_listeners_; }
  // Whether the opening had a thread set to start background work on.
  bool runs_background() const { return background_; }
  // The opening's hooks; none when it was given none.
  const OpeningHooks* hooks() const { return hooks_.get(); }
  std::uint64_t task_capacity() const { return task_capacity_; }
  // One permit per running task of the project, handed out in arrival order.
  Semaphore& task_slots() { return task_slots_; }
  // Held by the agent tools across an operation that must not interleave
  // with another of its kind; taken before the state lock.
  CancellableMutex& agent_tool_lock() { return agent_tool_lock_; }
  // Serialises the hand-offs of chat work: continuing a chat with its
  // colleagues' results and handing work to the background. Taken before
  // the state lock.
  CancellableMutex& handoff_lock() { return handoff_lock_; }
  // A counted reference for work an operation starts; fatal when called on
  // an orchestrator that is not held by a std::shared_ptr.
  std::shared_ptr<Orchestrator> upgrade_self();
  std::uint64_t now_ms() const;
  // Whether the runtime's stop has been requested.
  bool runtime_stopping() const;

  // ---- State ----

  // The faces of the state (state/tasks.hpp, state/agents.hpp, ...); each
  // header defines its accessor, so a caller includes only the faces it uses.
  OrchTasks tasks();
  OrchAgents agents();
  OrchSchedules schedules();
  OrchWork work();
  OrchEvents events();

  // The agent profiles, the built-in `coordinator` last.
  const std::vector<AgentProfile>& profiles() const { return profiles_; }
  // The runtime's settings of agent turns, as the configuration gave them.
  const RuntimeAgentSettings& agent_settings() const { return agent_settings_; }

 private:
  // The tables, locked; defined in state/orchestrator_state.hpp, which only
  // the state's own files include. The faces and StateAccess reach it.
  friend struct StateAccess;
  [[nodiscard]] auto state();
  // Keeps the capacity permits (execution/capacity.hpp).
  friend std::shared_ptr<Semaphore> capacity_permits_for(Orchestrator& orch, std::string_view key);

  void start_background(const OpeningHooks& hooks, ThreadSet& threads, std::span<const std::string> restarted);
  void spawn_loop(ThreadSet& threads, std::string name, std::chrono::seconds period, bool first_at_once,
                  std::function<void(Orchestrator&, std::stop_token)> round);

  const Project project_;
  const std::string owner_id_;
  const std::string event_stream_;
  const std::shared_ptr<store::Store> store_;
  const std::uint64_t task_capacity_;
  const std::function<std::uint64_t()> clock_;

  Semaphore task_slots_;
  // Shared by every opening of this project in the process; each holds it
  // while it opens.
  std::shared_ptr<ProjectLock> project_lock_;
  CancellableMutex agent_tool_lock_;
  CancellableMutex schedule_lock_;
  CancellableMutex handoff_lock_;
  // Held by every change of boards or work items from its store transaction
  // to its merge into memory (state/work.hpp).
  std::mutex work_writes_;
  const std::unique_ptr<Guarded<OrchestratorState>> state_;

  // The newest version of each record written to the store, so that an
  // older copy arriving later is not written over it. Held across the write.
  Guarded<std::map<std::string, std::uint64_t, std::less<>>> written_tasks_{"orchestrator task writes"};
  Guarded<std::map<std::string, std::uint64_t, std::less<>>> written_agents_{"orchestrator agent writes"};

  // Held from taking an event's seq until it is sent.
  std::mutex emit_mutex_;
  Broadcast<std::shared_ptr<const OrchEvent>> events_{kEventFeedCapacity};

  const std::shared_ptr<ModelSource> models_;
  const std::shared_ptr<runtime::CancelScope> runtime_stop_;
  const std::shared_ptr<TaskInputChecks> input_checks_;
  const std::shared_ptr<AgentPrograms> programs_;
  const std::shared_ptr<const runtime::Engine> engine_;
  const std::shared_ptr<runtime::Approvals> approvals_;
  const std::shared_ptr<const ScheduleToolServices> schedule_tools_;
  const std::vector<std::shared_ptr<OwnerListener>> owner_listeners_;
  const std::shared_ptr<const OpeningHooks> hooks_;
  const bool background_;
  const std::vector<AgentProfile> profiles_;
  const RuntimeAgentSettings agent_settings_;
  Guarded<std::map<std::string, std::shared_ptr<Semaphore>, std::less<>>> key_permits_{"capacity permits"};
  // (task, report target) pairs of the open outcome watches, in order;
  // never taken together with the state lock.
  Guarded<std::vector<std::pair<std::string, std::string>>> outcome_watches_{"outcome watches"};

  // Stopped by the destructor: background loops end at once instead of at
  // their next wake-up.
  std::stop_source dropped_;
};

}  // namespace qiv::orchestrate
