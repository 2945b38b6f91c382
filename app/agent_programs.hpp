// The orchestrator's agent programs: the runtime's table of outside agent
// programs, each opened as a worker when a task is handed to it.
//
//   orchestrate::ProgramLookup lookup = agent_program_lookup(qiv.workers, qiv.changes_without_asking);
//   auto program = lookup("codex");   // none when the table has no such program
#pragma once

#include <memory>

#include "qiv/orchestrate/execution/program_work.hpp"

namespace qiv::acp {
class AgentProgramTable;
class AcpWorker;
}  // namespace qiv::acp

namespace qiv::app {

// A program the table knows by that id, opened at each lookup (so a
// connector installed meanwhile is found); none for an id it does not know
// or without a table. A program that is known but not set up here is still
// found: its run fails with the table's words ("Codex is not set up here:
// ...").
orchestrate::ProgramLookup agent_program_lookup(std::shared_ptr<const acp::AgentProgramTable> table,
                                                bool changes_without_asking);

// One turn of a task on the worker: the task's cancellation, checkpoint,
// events and approvals handed through; its usage to the usage callback.
class WorkerProgram final : public orchestrate::AgentProgram {
 public:
  WorkerProgram(std::shared_ptr<acp::AcpWorker> worker, bool changes_without_asking)
      : worker_(std::move(worker)), changes_without_asking_(changes_without_asking) {}
  [[nodiscard]] std::expected<orchestrate::ProgramRunResult, std::string> run(
      orchestrate::ProgramRunRequest request) override;
  void close_run(const Json& state) override;

 private:
  std::shared_ptr<acp::AcpWorker> worker_;
  bool changes_without_asking_;
};

}  // namespace qiv::app
