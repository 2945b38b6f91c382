#include "qiv/orchestrate/state/orchestrator.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

namespace {

// The built-in `coordinator` comes last, once; the settings of a configured
// profile of that name (the runtime's instruction texts and tools) are
// kept for it, its name and description are the built-in ones.
std::vector<AgentProfile> with_coordinator(std::vector<AgentProfile> profiles) {
  AgentSettings settings;
  for (auto& p : profiles) {
    if (p.name == kCoordinatorProfile) settings = std::move(p.settings);
  }
  std::erase_if(profiles, [](const AgentProfile& p) { return p.name == kCoordinatorProfile; });
  profiles.push_back(
      AgentProfile{std::string(kCoordinatorProfile), std::string(kCoordinatorDescription), std::move(settings)});
  return profiles;
}

// Writes `value` unless the newest version written for `id` is at least
// `version`; `written` is held for the whole write so that writes of one
// record cannot pass each other.
template <typename Written>
std::expected<bool, store::StoreError> write_if_newer(Written& written, store::Store& store, std::string_view kind,
                                                      const std::string& id, std::string_view scope,
                                                      std::uint64_t version, const Json& value) {
  auto versions = written.lock();
  auto it = versions->find(id);
  if (it != versions->end() && it->second >= version) return false;
  if (auto put = store::store_record_put(store, kind, id, scope, value); !put) {
    return std::unexpected(std::move(put).error());
  }
  (*versions)[id] = version;
  return true;
}

}  // namespace

// ---- Entries ----

namespace {
// One count for every change of every record, so that a record replaced by a
// new entry under the same key still gets versions above the old entry's.
std::atomic<std::uint64_t> change_count{0};
}  // namespace

TaskEntry::TaskEntry(TaskRecord task)
    : record(std::move(task)), finished(std::make_shared<StateWatch<bool>>(!is_unfinished(record.state))) {}

TaskCopy TaskEntry::changed() {
  if (open_listing.tasks && is_unfinished(record.state)) open_listing.tasks->insert(this);
  version = ++change_count;
  return TaskCopy{record, version};
}

std::pair<TaskTable::iterator, bool> TaskTable::insert_or_assign(std::string id, TaskEntry entry) {
  if (auto it = entries_.find(id); it != entries_.end()) {
    unindex(*it);
    it->second = std::move(entry);
    index(*it);
    return {it, false};
  }
  return emplace(std::move(id), std::move(entry));
}

std::pair<TaskTable::iterator, bool> TaskTable::emplace(std::string id, TaskEntry entry) {
  auto [it, added] = entries_.emplace(std::move(id), std::move(entry));
  if (added) index(*it);
  return {it, added};
}

void TaskTable::erase(iterator it) {
  unindex(*it);
  entries_.erase(it);
}

const TaskTable::TaskIds& TaskTable::of_schedule(std::string_view schedule) const {
  static const TaskIds none;
  auto it = by_schedule_.find(schedule);
  return it == by_schedule_.end() ? none : it->second.tasks;
}

std::uint32_t TaskTable::open_of_schedule(std::string_view schedule) {
  auto it = by_schedule_.find(schedule);
  if (it == by_schedule_.end()) return 0;
  std::uint32_t open = 0;
  auto& tasks = it->second.open;
  for (auto task = tasks.begin(); task != tasks.end();) {
    if (!is_unfinished((*task)->record.state)) {
      task = tasks.erase(task);
      continue;
    }
    if ((*task)->record.schedule == schedule) open += 1;
    ++task;
  }
  return open;
}

std::optional<std::string> TaskTable::slot_task_of(std::string_view schedule, std::uint64_t slot_ms) const {
  auto it = by_schedule_.find(schedule);
  if (it == by_schedule_.end()) return std::nullopt;
  const Listing& listing = it->second;
  for (auto at = listing.by_slot.lower_bound({slot_ms, std::string_view()});
       at != listing.by_slot.end() && at->first == slot_ms; ++at) {
    const TaskRecord& task = listing.tasks.at(at->second)->second.record;
    if (task.schedule == schedule && task.slot == slot_ms) return std::string(at->second);
  }
  return std::nullopt;
}

// The index's keys view the table's own keys, which live as long as their
// entries: a task leaves the index before its entry leaves the table.
void TaskTable::index(value_type& entry) {
  TaskEntry& task = entry.second;
  const auto& schedule = task.record.schedule;
  task.listed_under = schedule;
  task.listed_slot = task.record.slot;
  task.open_listing.tasks = nullptr;
  if (!schedule) return;
  auto it = by_schedule_.find(*schedule);
  if (it == by_schedule_.end()) it = by_schedule_.emplace(*schedule, Listing{}).first;
  Listing& listing = it->second;
  const std::string_view id(entry.first);
  listing.tasks.insert_or_assign(id, &entry);
  if (task.listed_slot) listing.by_slot.emplace(*task.listed_slot, id);
  task.open_listing.tasks = &listing.open;
  if (is_unfinished(task.record.state)) listing.open.insert(&task);
}

void TaskTable::unindex(value_type& entry) {
  TaskEntry& task = entry.second;
  task.open_listing.tasks = nullptr;
  auto schedule = std::exchange(task.listed_under, std::nullopt);
  auto slot = std::exchange(task.listed_slot, std::nullopt);
  if (!schedule) return;
  auto it = by_schedule_.find(*schedule);
  if (it == by_schedule_.end()) return;
  Listing& listing = it->second;
  if (auto at = listing.tasks.find(entry.first); at != listing.tasks.end()) listing.tasks.erase(at);
  if (slot) listing.by_slot.erase({*slot, std::string_view(entry.first)});
  listing.open.erase(&task);
  if (listing.tasks.empty()) by_schedule_.erase(it);
}

AgentEntry::AgentEntry(AgentRecord agent)
    : record(std::move(agent)), state_watch(std::make_shared<StateWatch<AgentState>>(record.state)) {}

AgentCopy AgentEntry::changed() {
  version = ++change_count;
  return AgentCopy{record, version};
}

// ---- Opening ----

Orchestrator::Orchestrator(Passkey, OrchestratorConfig config)
    : project_(std::move(config.project)),
      owner_id_(new_uuid_v4()),
      event_stream_("orch:" + project_.id),
      store_(std::move(config.store)),
      task_capacity_(config.task_capacity),
      clock_(config.now_ms ? std::move(config.now_ms) : std::function<std::uint64_t()>(qiv::unix_now_ms)),
      task_slots_(static_cast<std::size_t>(config.task_capacity)),
      state_(std::make_unique<Guarded<OrchestratorState>>("orchestrator state")),
      models_(std::move(config.models)),
      runtime_stop_(std::move(config.runtime_stop)),
      input_checks_(std::move(config.input_checks)),
      programs_(std::move(config.programs)),
      engine_(std::move(config.engine)),
      approvals_(std::move(config.approvals)),
      schedule_tools_(std::move(config.schedule_tools)),
      owner_listeners_(std::move(config.owner_listeners)),
      hooks_(config.hooks),
      background_(config.threads != nullptr),
      profiles_(with_coordinator(std::move(config.profiles))),
      agent_settings_(std::move(config.agent_settings)) {}

Orchestrator::~Orchestrator() {
  // Wakes the background loops so they end now rather than at their next
  // round; they hold only weak references, so there is nothing to wait for.
  dropped_.request_stop();
}

std::expected<std::shared_ptr<Orchestrator>, OrchError> Orchestrator::open(OrchestratorConfig config) {
  if (!config.store) return std::unexpected(orch_refusal("the orchestrator needs a store"));
  if (config.task_capacity == 0) return std::unexpected(orch_refusal("the task capacity must be at least 1"));
  if (!config.schedule_tools) fatal("an orchestrator is opened with its schedule tools");

  // Two openings of one project in this process load and settle it in turn,
  // never side by side.
  auto project_lock = QIV_TRY(project_lock_for(config.store->root(), config.project.id));
  std::unique_lock opening(project_lock->mutex);

  ThreadSet* threads = config.threads;
  auto hooks = config.hooks;
  auto orch = std::make_shared<Orchestrator>(Passkey{}, std::move(config));
  orch->project_lock_ = project_lock;

  std::vector<std::string> restarted;
  if (hooks && hooks->load) {
    auto loaded = hooks->load(*orch);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    restarted = std::move(*loaded);
  }

  // Every step that can fail runs before anything is started: a failed
  // opening leaves no thread running and nothing handed to the dispatcher.
  if (threads && hooks && hooks->settle_unfinished) {
    if (auto settled = hooks->settle_unfinished(*orch); !settled) return std::unexpected(std::move(settled).error());
  }

  // Without a place to run background work the orchestrator is only its
  // state: nothing is dispatched, recovered, settled or maintained.
  if (!threads || !hooks) return orch;

  orch->start_background(*hooks, *threads, restarted);
  // Maintenance runs one period after the opening, then a period after each
  // run ends.
  if (hooks->maintain) orch->spawn_loop(*threads, "orch-maintain", kMaintenancePeriod, false, hooks->maintain);
  return orch;
}

void Orchestrator::start_background(const OpeningHooks& hooks, ThreadSet& threads,
                                    std::span<const std::string> restarted) {
  if (hooks.dispatch_round) spawn_loop(threads, "orch-dispatch", kDispatchPeriod, true, hooks.dispatch_round);

  for (const auto& id : restarted) {
    bool found = false;
    bool owner_present = false;
    bool queued = false;
    {
      auto s = state();
      if (auto it = s->tasks.find(id); it != s->tasks.end()) {
        const auto& task = it->second.record;
        found = true;
        owner_present = s->agents.contains(task.owner);
        const bool open_question = task.question && !task.question->answer;
        // A task taken up again may also stay suspended or wait for its
        // answer: only one that is really queued is announced as queued.
        queued = task.state == TaskState::queued && !open_question;
      }
    }
    if (!found) continue;

    if (owner_present) {
      if (queued) events().emit(ev::TaskQueued{id, std::string(kRestartedReason)});
      if (hooks.dispatch_ready) {
        if (auto ready = hooks.dispatch_ready(*this, id); !ready) {
          log::error(kOrchestratorLog, "could not recover work execution",
                     {{"task", id}, {"error", ready.error().full_text()}});
        }
      }
      continue;
    }

    if (!hooks.finish_pending_task_changes) continue;
    // The recovery keeps the orchestrator alive until the task is failed.
    auto finish = hooks.finish_pending_task_changes;
    threads.spawn("orch-recover", [self = upgrade_self(), id, finish = std::move(finish)](std::stop_token) {
      finish(*self, id, TaskState::failed, std::string(kAgentGoneError));
    });
  }
}

void Orchestrator::spawn_loop(ThreadSet& threads, std::string name, std::chrono::seconds period, bool first_at_once,
                              std::function<void(Orchestrator&, std::stop_token)> round) {
  // The loop's own stop is kept with the thread's body, not on its stack:
  // what a sleeping loop holds is reachable from its thread's state.
  threads.spawn(std::move(name), [weak = weak_from_this(), dropped = dropped_.get_token(), period, first_at_once,
                                  round = std::move(round), stop = std::stop_source()](std::stop_token thread_stop) mutable {
    // Ends when the thread set shuts down or the orchestrator goes. Between
    // rounds it holds only the weak reference.
    std::stop_callback on_shutdown(thread_stop, [&stop] { stop.request_stop(); });
    std::stop_callback on_drop(dropped, [&stop] { stop.request_stop(); });
    if (!first_at_once && !qiv::sleep_for(period, stop.get_token())) return;
    for (;;) {
      {
        auto self = weak.lock();
        if (!self) return;
        round(*self, stop.get_token());
      }
      if (!qiv::sleep_for(period, stop.get_token())) return;
    }
  });
}

std::shared_ptr<Orchestrator> Orchestrator::upgrade_self() {
  auto self = weak_from_this().lock();
  if (!self) fatal("the orchestrator is alive while it runs");
  return self;
}

std::uint64_t Orchestrator::now_ms() const { return clock_(); }

bool Orchestrator::runtime_stopping() const { return runtime_stop_ && runtime_stop_->is_cancelled(); }

// ---- Persisting ----

void OrchTasks::persist(const TaskCopy& copy) {
  const auto& task = copy.record;
  auto written = write_if_newer(orch_.written_tasks_, orch_.store(), kTaskRecordKind, task.id, orch_.project_id(),
                                copy.version, task.write_json());
  if (!written) {
    log::warn(kOrchestratorLog, "could not save the task: " + written.error().full_text(), {{"task", task.id}});
  }
}

void OrchAgents::persist(const AgentCopy& copy) {
  const auto& agent = copy.record;
  auto written = write_if_newer(orch_.written_agents_, orch_.store(), kAgentRecordKind,
                                agent_record_id(orch_.project_id(), agent.name), orch_.project_id(), copy.version,
                                agent.write_json());
  if (!written) {
    log::warn(kOrchestratorLog, "could not save the agent: " + written.error().full_text(), {{"agent", agent.name}});
  }
}

}  // namespace qiv::orchestrate
