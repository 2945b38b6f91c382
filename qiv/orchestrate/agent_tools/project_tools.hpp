// The project agents adapter of a task's turn (namespace "agents"): the
// catalogue of catalogue.hpp and the calls of its tools. A call blocks until
// its tool is done; a waiting tool ends soon after the call's stop token is
// requested. The adapter keeps only a weak reference to the orchestrator: a
// call after it went fails with "the orchestrator is gone".
//
//   auto config = project_agent_tool_config(orch, "ana", "t-1");
//   auto adapter = std::make_shared<ProjectAgentTools>(std::move(config));
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/orchestrate/agent_tools/catalogue.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/engine/engine.hpp"

namespace qiv::orchestrate {

// The configuration of a turn of `agent` on `task`: the agents it may
// delegate to (with their roles) and contact (with their titles), whether
// the agent's results come back to the chat by themselves, and whether its
// tool patterns let it create colleagues. The schedule tools are the turn
// builder's to offer (schedule_tool_offer).
AgentToolConfig project_agent_tool_config(Orchestrator& orch, std::string_view agent, std::string_view task);

// One call of a project agents tool; the context's stop token ends a wait.
[[nodiscard]] std::expected<Json, ToolError> agent_tool_call(const AgentToolConfig& config, std::string_view action,
                                                             const Json& input, const runtime::CallContext& context);

class ProjectAgentTools final : public runtime::ToolAdapter {
 public:
  explicit ProjectAgentTools(AgentToolConfig config) : config_(std::move(config)) {}

  std::string namespace_name() const override { return "agents"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return agent_tool_catalogue(config_); }
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;

  // The turn's hand-offs still out or ended: handed_off_task_lines of the
  // work keys (none once the orchestrator is gone).
  std::vector<std::string> extras(const std::vector<std::string>& work_keys) const override;

  const AgentToolConfig& config() const { return config_; }

 private:
  const AgentToolConfig config_;
};

}  // namespace qiv::orchestrate
