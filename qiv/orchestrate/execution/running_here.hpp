// The tasks this process runs, each from the start of its run to its written
// end. A waiter that follows a task's stored record asks it, so that the
// moment between a step turn giving up the task's execution and the task's
// end being written is not taken for a runtime that stopped.
//
//   const RunningHere running(orch, task);   // for the whole run
//   if (running_here(orch, task)) ...        // from any thread
#pragma once

#include <string>
#include <string_view>

namespace qiv::orchestrate {

class Orchestrator;

class RunningHere {
 public:
  RunningHere(const Orchestrator& orch, std::string task);
  ~RunningHere();
  RunningHere(const RunningHere&) = delete;
  RunningHere& operator=(const RunningHere&) = delete;

 private:
  const Orchestrator* orch_;
  std::string task_;
};

[[nodiscard]] bool running_here(const Orchestrator& orch, std::string_view task);

}  // namespace qiv::orchestrate
