// The least task worker: each task handed to the dispatcher runs once, on a
// thread of the runtime's thread set, holding a counted reference of the
// orchestrator until its end is recorded.
//
//   auto worker = std::make_shared<TaskWorker>(threads, services);
//   config.hooks = std::make_shared<OpeningHooks>(with_task_worker(hooks, worker));
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "qiv/core/threads.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

class TaskWorker : public std::enable_shared_from_this<TaskWorker> {
 public:
  TaskWorker(ThreadSet& threads, TaskRunServices services) : threads_(threads), services_(std::move(services)) {}

  // Starts the task's run unless it runs already; "the runtime is stopping"
  // when no thread can start.
  [[nodiscard]] std::expected<void, OrchError> dispatch(Orchestrator& orch, const std::string& task);
  // Records an end decided outside a run (a recovery).
  void finish(Orchestrator& orch, const std::string& task, TaskState end, const std::string& error);

  const TaskRunServices& services() const { return services_; }

 private:
  ThreadSet& threads_;
  const TaskRunServices services_;
  std::mutex mutex_;
  std::set<std::string, std::less<>> running_;  // "<project>/<task>"
};

// The hooks with dispatch_ready and finish_pending_task_changes served by
// the worker.
OpeningHooks with_task_worker(OpeningHooks hooks, std::shared_ptr<TaskWorker> worker);

}  // namespace qiv::orchestrate
