// The checks of what a new task names beyond the store's records: the agent
// conversation it runs in and the pictures the person sent with it. The
// runtime gives them in the orchestrator's configuration.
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
  // The spec's pictures prepared in the agent's workspace `scope`; called
  // only for a message the person sent.
  [[nodiscard]] virtual std::expected<std::vector<TaskImage>, OrchError> prepare_pictures(const TaskSpec& spec,
                                                                                         std::string_view scope) = 0;
};

}  // namespace qiv::orchestrate
