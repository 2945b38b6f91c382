// An agent program located on this computer, as a worker: each run starts
// its connector, reports where a restart can take the run up again, holds
// the session, and ends the connector (and whatever it left running).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qiv/acp/programs.hpp"
#include "qiv/acp/worker.hpp"

namespace qiv::acp {

class AcpWorker final : public Worker {
 public:
  AcpWorker(std::filesystem::path connector, AgentProgram row)
      : connector_(std::move(connector)), row_(std::move(row)) {}

  std::string id() const override { return row_.id; }
  // Runs on the thread that awaits it; the request's cancel scope stops it.
  PendingRun start(WorkerRequest request) override;
  std::optional<Json> group(const Json& checkpoint) const override;

  const AgentProgram& row() const { return row_; }
  const std::filesystem::path& connector() const { return connector_; }

  // One run, from launch to close; the request carries a cancel scope.
  [[nodiscard]] WorkerResult run(const WorkerRequest& request) const;

 private:
  std::filesystem::path connector_;
  AgentProgram row_;
};

// Ends the connector a run's checkpoint names (SIGTERM to its group, then
// SIGKILL after a short wait) when it still runs under that id and start
// time; nothing when either is missing or another process has the id now.
// Then ends every process that carries the checkpoint's "mark" and all below
// it: what the agent started, also once its connector is gone.
void acp_close_leftover(const Json& checkpoint);

}  // namespace qiv::acp
