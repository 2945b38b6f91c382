#include "qiv/orchestrate/execution/task_worker.hpp"

namespace qiv::orchestrate {

std::expected<void, OrchError> TaskWorker::dispatch(Orchestrator& orch, const std::string& task) {
  const std::string key = orch.project_id() + "/" + task;
  {
    std::lock_guard lock(mutex_);
    if (!running_.insert(key).second) return {};  // its run is already going
  }
  auto started = threads_.spawn("task " + task, [self = shared_from_this(), orch = orch.upgrade_self(), task,
                                                 key](std::stop_token) {
    finish_task(*orch, task, run_task(*orch, task, self->services_), self->services_);
    std::lock_guard lock(self->mutex_);
    self->running_.erase(key);
  });
  if (started) return {};
  std::lock_guard lock(mutex_);
  running_.erase(key);
  return std::unexpected(orch_refusal("the runtime is stopping"));
}

void TaskWorker::finish(Orchestrator& orch, const std::string& task, TaskState end, const std::string& error) {
  finish_task(orch, task, RunOutcome{std::nullopt, error, std::nullopt, end}, services_);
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
