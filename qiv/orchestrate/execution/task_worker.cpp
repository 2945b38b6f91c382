#include "qiv/orchestrate/execution/task_worker.hpp"

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

std::expected<bool, OrchError> task_claim_for_run(Orchestrator& orch, const std::string& task) {
  const auto needs = orch.tasks().needs_claim(task);
  if (!needs) return std::unexpected(unknown_task_error(task));
  if (!*needs) return true;
  auto [stored, lease] = QIV_TRY(claim_submission_task(orch, task));
  if (!lease) return stored.execution_owner == orch.owner_id() && is_unfinished(stored.state);
  // A task gone meanwhile: the lease gives the claim back as it goes.
  return orch.tasks().hold_lease(task, stored, std::move(*lease));
}

std::expected<void, OrchError> TaskWorker::dispatch(Orchestrator& orch, const std::string& task) {
  const std::string key = orch.project_id() + "/" + task;
  {
    std::lock_guard lock(mutex_);
    // A run still going (ending, say, while a retry queued its task again)
    // would drop this dispatch: it is taken up again once that run is over.
    auto [going, fresh] = running_.try_emplace(key, Running{orch.weak_from_this(), task});
    if (!fresh) {
      going->second.again = true;
      return {};
    }
  }
  auto claimed = task_claim_for_run(orch, task);
  if (!claimed || !*claimed) {
    std::lock_guard lock(mutex_);
    running_.erase(key);
    if (!claimed) return std::unexpected(std::move(claimed).error());
    return {};
  }
  auto started = threads_.spawn("task " + task, [self = shared_from_this(), orch = orch.upgrade_self(), task,
                                                 key](std::stop_token) {
    const bool ended = run_ready_task(*orch, task, self->services_, self->ready_);
    // An ended task's claim is given back, so that whoever follows the stored
    // record sees its end.
    auto lease = orch->tasks().take_finished_lease(task);
    if (lease) lease->release();
    // Last, once the end is recorded everywhere: a browser slow to close the
    // task's pages holds up none of it. Still before the run counts as over,
    // so that a run of the task started again never meets this release.
    if (ended) release_task_tools(*orch, task, self->release_stop());
    bool again = false;
    {
      std::lock_guard lock(self->mutex_);
      auto going = self->running_.find(key);
      again = going != self->running_.end() && going->second.again;
      self->running_.erase(key);
    }
    const auto now = again ? orch->tasks().get(task) : std::nullopt;
    if (now && now->state == TaskState::queued) {
      if (auto redone = self->dispatch(*orch, task); !redone)
        log::warn(kOrchestratorLog, "could not start a task queued again during its last run: " +
                                        redone.error().full_text(), {{"task", task}});
    }
  });
  if (started) return {};
  std::lock_guard lock(mutex_);
  running_.erase(key);
  return std::unexpected(orch_refusal("the runtime is stopping"));
}

void TaskWorker::finish(Orchestrator& orch, const std::string& task, TaskState end, const std::string& error) {
  if (finish_task(orch, task, RunOutcome{std::nullopt, error, std::nullopt, end}, services_)) {
    release_task_tools(orch, task, release_stop());
  }
}

std::stop_token TaskWorker::release_stop() const {
  return services_.runtime_stop ? services_.runtime_stop->stop_token() : std::stop_token{};
}

void TaskWorker::interrupt_runs() {
  std::vector<Running> runs;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, run] : running_) runs.push_back(run);
  }
  for (const auto& run : runs) {
    if (auto orch = run.orch.lock()) orch->tasks().run_stop(run.task, StopReason::interrupted());
  }
}

OpeningHooks with_task_worker(OpeningHooks hooks, std::shared_ptr<TaskWorker> worker) {
  hooks.dispatch_ready = [worker](Orchestrator& orch, const std::string& task) {
    return worker->dispatch(orch, task);
  };
  hooks.finish_pending_task_changes = [worker](Orchestrator& orch, const std::string& task, TaskState end,
                                               const std::string& error) { worker->finish(orch, task, end, error); };
  return hooks;
}

}  // namespace qiv::orchestrate
