// The check of what a new task names beyond the store's records: the agent
// conversation it runs in. The runtime gives it in the orchestrator's
// configuration.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_image.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"

namespace qiv::orchestrate {

class TaskInputChecks {
 public:
  virtual ~TaskInputChecks() = default;

  // Whether the agent's task may run in that conversation of the agent.
  [[nodiscard]] virtual std::expected<void, OrchError> conversation_check(const AgentRecord& agent,
                                                                          std::string_view conversation) = 0;
};

}  // namespace qiv::orchestrate
