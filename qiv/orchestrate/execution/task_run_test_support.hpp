// The fixture of the tests of tasks run to their end through the worker
// behind dispatch_ready, on a real store: the orchestrator opened with the
// worker, turns scripted or run by the harness turn loop on virtual clocks,
// and the orchestrator's event feed. Its bodies are compiled once in
// task_run_test_support.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/threads.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate::testing {

class TaskRun : public ExecFixture {
 protected:
  TaskRun();
  ~TaskRun() override;

  void TearDown() override;

  // Opens the orchestrator with the worker; turns run through `turn`.
  void open_with(TurnRunner turn, std::uint64_t capacity = kDefaultTaskCapacity);

  // A turn that answers after counting itself.
  TurnRunner answering(std::string answer = "ok");

  // Turns run by the harness turn loop; every clock is virtual.
  void open_with_harness(const std::function<void(TaskTurnConfig&)>& tune = {});

  // Adds the agent bound to `client` (none: the binding names no client).
  void add_bound_agent(const std::string& name, std::shared_ptr<model::ModelClient> client = nullptr);

  void dispatch(const std::string& id);

  // The task's record once it has ended.
  TaskRecord ended(const std::string& id);

  // The reasons the feed gave so far for queueing the task.
  std::vector<std::string> queued_reasons(const std::string& id);

  // Reads the feed until the task is queued with the reason.
  void wait_queued(const std::string& id, const std::string& reason);

  std::size_t turn_count();

  ThreadSet threads_;
  TaskRunServices services_;
  std::shared_ptr<TaskWorker> worker_;
  std::shared_ptr<Orchestrator> orch_;
  std::optional<OrchEventFeed> feed_;
  std::mutex mutex_;
  std::vector<TurnRequest> turns_;
  std::shared_ptr<runtime::Approvals> approvals_;
  std::vector<AgentProfile> profiles_;
  RuntimeAgentSettings agent_settings_;
  // The orchestrator's model source when set before opening; else models_.
  std::shared_ptr<ModelSource> model_source_;
  // The agent programs the orchestrator knows, when set before opening.
  std::shared_ptr<AgentPrograms> programs_;
};

}  // namespace qiv::orchestrate::testing
