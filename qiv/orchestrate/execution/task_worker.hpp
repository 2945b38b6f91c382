// The task worker: each task handed to the dispatcher runs once, as the run
// of a ready task (ready_task.hpp), on a thread of the runtime's
// thread set, holding a counted reference of the orchestrator until its end
// is recorded.
//
//   auto worker = std::make_shared<TaskWorker>(threads, services);
//   config.hooks = std::make_shared<OpeningHooks>(with_task_worker(hooks, worker));
#pragma once

#include <memory>
#include <mutex>
#include <map>
#include <string>

#include "qiv/core/threads.hpp"
#include "qiv/orchestrate/execution/ready_task.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate {

class TaskWorker : public std::enable_shared_from_this<TaskWorker> {
 public:
  TaskWorker(ThreadSet& threads, TaskRunServices services, ReadyTaskServices ready = {})
      : threads_(threads), services_(std::move(services)), ready_(std::move(ready)) {}

  // Starts the task's run unless it runs already; "the runtime is stopping"
  // when no thread can start.
  [[nodiscard]] std::expected<void, OrchError> dispatch(Orchestrator& orch, const std::string& task);
  // Records an end decided outside a run (a recovery).
  void finish(Orchestrator& orch, const std::string& task, TaskState end, const std::string& error);
  // Asks every run still going to stop as interrupted: each puts its task
  // back for the next process and ends. Called when the runtime stops, before
  // its threads are joined.
  void interrupt_runs();

  const TaskRunServices& services() const { return services_; }

 private:
  // What ends a release of a finished task's tools: the runtime's stop.
  std::stop_token release_stop() const;

  ThreadSet& threads_;
  const TaskRunServices services_;
  const ReadyTaskServices ready_;
  std::mutex mutex_;
  struct Running {
    std::weak_ptr<Orchestrator> orch;
    std::string task;
    bool again = false;  // dispatched again while going
  };
  std::map<std::string, Running, std::less<>> running_;  // by "<project>/<task>"
};

// A task admitted through a submission runs where its execution is claimed
// in the store, so that another runtime sharing the store leaves it alone
// and its result can be kept as this runtime's; the claim's lease stays with
// the task's entry. False when the task is not to run here: another live
// runtime holds it, or it has ended. Other tasks are always to run.
[[nodiscard]] std::expected<bool, OrchError> task_claim_for_run(Orchestrator& orch, const std::string& task);

// The hooks with dispatch_ready and finish_pending_task_changes served by
// the worker.
OpeningHooks with_task_worker(OpeningHooks hooks, std::shared_ptr<TaskWorker> worker);

}  // namespace qiv::orchestrate
