/*
 * Keeps one open orchestrator per project and relays the events of them all into one channel.
 * Orchestration puts the same calls over either such a registry or a single orchestrator. At
 * start-up open_stored_work asks projects_with_stored_work which projects still have something to
 * do and opens each through orchestrator_for. A damaged record or a project that does not open is
 * collected and told, while a failing store ends the whole call.
 */
#include "qiv/interact/interaction/registry.hpp"

#include <algorithm>

#include "qiv/core/log.hpp"
#include "qiv/core/record.hpp"
#include "qiv/interact/interaction/shared_pieces.hpp"
#include "qiv/orchestrate/ops/answers.hpp"
#include "qiv/orchestrate/ops/queries.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/records.hpp"

namespace qiv::interact {

OrchestratorRegistry::OrchestratorRegistry(std::shared_ptr<OrchestratorOpener> opener,
                                           std::shared_ptr<runtime::ApprovalAsker> approver)
    : opener_(std::move(opener)), approver_(std::move(approver)) {}

// The relay threads use events_ through `this`, so they are ended before any member is destroyed.
OrchestratorRegistry::~OrchestratorRegistry() { relays_.shutdown(); }

std::expected<std::shared_ptr<orchestrate::Orchestrator>, InteractError> OrchestratorRegistry::orchestrator_for(
    const sdk::AgentRuntime& runtime, const Project& project) {
  // The lock is held until the return, across the opening too. Two callers asking for the same
  // project therefore get the same orchestrator, at the price that callers for other projects wait
  // meanwhile.
  auto table = table_.lock();
  if (auto it = table->find(project.id); it != table->end()) return it->second;

  auto approvals = std::make_shared<runtime::Approvals>(approver_);
  // The route is set before the approvals are handed over, so the orchestrator never holds
  // approvals without one.
  approvals->set_route(runtime.store(), project.id);
  auto opened = opener_->open(runtime, project, std::move(approvals));
  // A failed opening leaves no entry in the table, so the next call tries again.
  if (!opened) return std::unexpected(std::move(opened).error());
  auto orchestrator = std::move(*opened);
  table->emplace(project.id, orchestrator);
  // The capture subscribes here, on the calling thread, not once the relay runs. Events that
  // follow the return are thus not lost to a relay thread that is slow to start.
  relays_.spawn("qiv-orch-relay", [this, feed = orchestrator->events().subscribe()](std::stop_token stop) mutable {
    orchestrator_event_relay(std::move(feed), events_, std::move(stop));
  });
  return orchestrator;
}

// Copies the pointers under the lock, so callers can work with the orchestrators without holding
// up the table.
std::vector<std::shared_ptr<orchestrate::Orchestrator>> OrchestratorRegistry::orchestrators() {
  std::vector<std::shared_ptr<orchestrate::Orchestrator>> out;
  auto table = table_.lock();
  out.reserve(table->size());
  for (const auto& [id, orchestrator] : *table) out.push_back(orchestrator);
  return out;
}

std::vector<std::shared_ptr<orchestrate::Orchestrator>> Orchestration::orchestrators() const {
  if (registry) return registry->orchestrators();
  if (orchestrator) return {orchestrator};
  return {};
}

// The caller knows only the question, so all open orchestrators are searched for its task. A
// question that is gone is a refusal; a failure while answering is an orchestrator error.
std::expected<void, InteractError> Orchestration::answer_question(std::string_view question,
                                                                  runtime::ApprovalDecision decision) const {
  const auto open = orchestrators();
  const auto waiting = orchestrate::find_open_question(open, question);
  if (!waiting) return std::unexpected(interact_refusal("that question is no longer waiting"));
  auto answered = orchestrate::answer_question(*waiting->orchestrator, waiting->task, std::string(question), decision);
  if (!answered) return std::unexpected(InteractError(InteractErrorKind::Orchestrator, answered.error().message));
  return {};
}

OrchEventFeed Orchestration::subscribe() const {
  if (registry) return registry->subscribe();
  if (orchestrator) return orchestrator->events().subscribe();
  // With no source of events the caller still gets a feed, one that ends at once instead of
  // leaving it waiting forever.
  OrchEventChannel closed(1);
  return closed.subscribe();  // the channel closes as it goes
}

// Collects the projects named by schedules and by unfinished runs and tasks, each once and in
// sorted order.
std::expected<StoredWork, InteractError> projects_with_stored_work(store::Store& store) {
  StoredWork work;
  // A kind that cannot be listed ends the function through QIV_TRY, unlike a single record that
  // does not read.
  auto list = [&](std::string_view kind) -> std::expected<std::vector<Json>, InteractError> {
    auto values = store::store_record_list(store, kind);
    if (!values) return std::unexpected(interact_store_error(values.error()));
    return std::move(*values);
  };
  // Whether the record read; one that did not is logged and kept to be told.
  auto readable = [&](std::string_view kind, const Json& value, const auto& read) {
    if (read) return true;
    // A value that is no object takes the end iterator, the same as an object without "id", so one
    // test below covers both and leaves the id empty.
    const auto id = value.is_object() ? value.find("id") : value.end();
    UnreadableRecord damaged{std::string(kind),
                             id != value.end() && id->is_string() ? id->get<std::string>() : std::string(),
                             read.error().message};
    log::warn(kInteractionLog, "a stored record does not read; it is left as it is",
              {{"kind", damaged.kind}, {"id", damaged.id}, {"error", damaged.reason}});
    work.unreadable.push_back(std::move(damaged));
    return false;
  };

  // A schedule counts whatever it holds, as long as it reads.
  for (const auto& value : QIV_TRY(list(orchestrate::kScheduleKind))) {
    auto schedule = rec::read<orchestrate::ScheduleRecord>(value);
    if (!readable(orchestrate::kScheduleKind, value, schedule)) continue;
    work.projects.push_back(std::move(schedule->project));
  }
  for (const auto& value : QIV_TRY(list(orchestrate::kRunKind))) {
    auto run = rec::read<orchestrate::Run>(value);
    if (!readable(orchestrate::kRunKind, value, run)) continue;
    using orchestrate::RunPhase;
    // Runs are matched by their open phases, so a phase added later would not count until it is
    // named here.
    if (run->phase == RunPhase::pending || run->phase == RunPhase::running ||
        run->phase == RunPhase::waiting_approval) {
      work.projects.push_back(std::move(run->project));
    }
  }
  for (const auto& value : QIV_TRY(list(orchestrate::kTaskRecordKind))) {
    auto task = orchestrate::TaskRecord::read_json(value);
    if (!readable(orchestrate::kTaskRecordKind, value, task)) continue;
    using orchestrate::TaskState;
    // Tasks are matched the other way round, by their finished states, so a state added later
    // would count as open work.
    if (task->state != TaskState::done && task->state != TaskState::failed && task->state != TaskState::cancelled) {
      work.projects.push_back(std::move(task->project));
    }
  }
  // unique drops only neighbours that are equal, so the sort has to come first: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(work.projects.begin(), work.projects.end());
  work.projects.erase(std::unique(work.projects.begin(), work.projects.end()), work.projects.end());
  return work;
}

// Returns what could not be read or opened, for the caller to tell. Failing to read the store or a
// project record is an error and leaves the remaining projects unopened.
std::expected<std::vector<UnreadableRecord>, InteractError> open_stored_work(OrchestratorRegistry& registry,
                                                                             const sdk::AgentRuntime& runtime) {
  auto work = QIV_TRY(projects_with_stored_work(*runtime.store()));
  for (const auto& id : work.projects) {
    auto project = runtime.read_project(id);
    if (!project) return std::unexpected(interact_runtime_error(project.error()));
    if (!*project) {
      // A project that is gone is only logged; it does not appear in the returned list.
      log::warn(kInteractionLog, "work names a project that is gone", {{"project", id}});
      continue;
    }
    // One project whose work does not open leaves the others to open and the
    // program to start; it is told, and opened again when next asked for.
    if (auto opened = registry.orchestrator_for(runtime, **project); !opened) {
      const std::string why = opened.error().full_text();
      log::warn(kInteractionLog, "a project's stored work does not open; it is left as it is",
                {{"project", id}, {"error", why}});
      work.unreadable.push_back(UnreadableRecord{std::string(kProjectWorkKind), id, why});
    }
  }
  // A member of a local is not moved on return by itself, so the move is written out to spare a
  // copy.
  return std::move(work.unreadable);
}

}  // namespace qiv::interact
