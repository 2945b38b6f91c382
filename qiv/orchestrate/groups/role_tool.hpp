// role.set: an agent keeps, from the person's own words, standing
// instructions (who it is, how it always works) for every later turn. The
// text becomes the agent's `standing`; the turn that answers the person's
// next message carries it after "The person set your role:", while the
// running turn keeps the prompt it was built with. An empty text clears it.
//
//   adapters.push_back(std::make_shared<RoleTool>(orch.weak_from_this(), agent, task));
//   // role.set {"instructions":"You are our copy editor."}
//   //   -> {"result":"Standing instructions kept from the person's next message (this turn keeps its prompt): …"}
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/orchestrate/groups/setup_tool.hpp"

namespace qiv::orchestrate {

class Orchestrator;

runtime::ActionDescriptor role_set_descriptor();

// Refusals, in order: "instructions is text", "instructions: at most 4000
// characters" (invalid input), then as tool errors "the orchestrator is
// gone", the gate's "Set your role only from the person's own message,
// before reading anything else.", "no agent named `<id>`".
[[nodiscard]] std::expected<Json, ToolError> role_set_handle(const std::weak_ptr<Orchestrator>& orch,
                                                             std::string_view agent, std::string_view task,
                                                             std::string_view action, const Json& input,
                                                             std::stop_token stop);

class RoleTool final : public SetupTool {
 public:
  RoleTool(std::weak_ptr<Orchestrator> orch, std::string agent, std::string task)
      : SetupTool("role", role_set_descriptor(), &role_set_handle, std::move(orch), std::move(agent),
                  std::move(task)) {}
};

}  // namespace qiv::orchestrate
