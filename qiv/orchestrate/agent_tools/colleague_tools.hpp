// Colleagues and independent starts of a task's turn: agents.create makes a
// persistent colleague once per request (however often the turn is retried),
// agents.start hands a self-contained brief to another agent as a task of
// its own and returns at once, and the lines that tell a turn what it handed
// off are still out. Both tools run under the orchestrator's creation lock
// (agent_tool_lock), so the name, allowance and repeat checks cannot be
// overtaken by another creation or start.
//
//   auto made = QIV_TRY(create_colleague(orch, config, input, stop));   // {"agent","role","state"}
//   auto started = QIV_TRY(start_independent(orch, config, input, stop));
//       // {"task","agent","independent":true,"comes_back"}
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/orchestrate/agent_tools/catalogue.hpp"
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

// "colleague:" and the BLAKE3 hex of the compact
// [agent, task, name, role, instructions, {"model":…,"reasoning":…}].
std::string colleague_request_key(std::string_view agent, std::string_view task, std::string_view name,
                                  std::string_view role, std::string_view instructions, const ModelChoice& choice);
// The BLAKE3 hex of the compact [task, target, objective, context].
std::string handoff_key(std::string_view task, std::string_view target, std::string_view objective,
                        std::string_view context);

[[nodiscard]] std::expected<Json, ToolError> create_colleague(Orchestrator& orch, const AgentToolConfig& config,
                                                              const Json& input, std::stop_token stop);
[[nodiscard]] std::expected<Json, ToolError> start_independent(Orchestrator& orch, const AgentToolConfig& config,
                                                               const Json& input, std::stop_token stop);

// Gives the new agent's project its creator's workspace when the creator's
// project has a parent and a workspace and the new project has none; a
// creator or project that is not found leaves everything as it is.
[[nodiscard]] std::expected<void, OrchError> inherit_project_workspace(Orchestrator& orch, std::string_view creator,
                                                                       const AgentRecord& made);

// One line per task whose `work` is among the keys, in creation order:
// "handed off to <owner> (task <id>): <objective> (<status>)".
std::vector<std::string> handed_off_task_lines(Orchestrator& orch, const std::vector<std::string>& work_keys);

}  // namespace qiv::orchestrate
