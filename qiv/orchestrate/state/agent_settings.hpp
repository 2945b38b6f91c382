// The agent settings a runtime gives its orchestrators: the settings of an
// agent without a profile (and of each profile), and what every agent turn
// takes from the runtime.
//
//   config.agent_settings.turn_width = 40;
//   config.agent_settings.base_settings = AgentSettings{instructions, std::vector<std::string>{"files.*"}};
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::runtime {
class ToolAdapter;
}  // namespace qiv::runtime

namespace qiv::orchestrate {

// Agent settings of the runtime's kind: the base instructions of an agent
// that brings none (blank: the turn's own prompts') and the tool patterns
// its turns are narrowed to before its spec's (none: no narrowing).
struct AgentSettings {
  std::string instructions;
  std::optional<std::vector<std::string>> tools;
  friend bool operator==(const AgentSettings&, const AgentSettings&) = default;
};

// A named set of settings an agent may be made with.
struct AgentProfile {
  std::string name;
  std::string description;
  AgentSettings settings;
};

inline constexpr std::string_view kCoordinatorProfile = "coordinator";
inline constexpr std::string_view kCoordinatorDescription = "splits and delegates; no file tools up front";

// Gives one turn its own tools, for `owner` ("task:<id>"); null: none.
using ToolProvider = std::function<std::shared_ptr<runtime::ToolAdapter>(std::string_view owner)>;

// Lets go of what the turn tools keep for `owner` (blocking, ends at stop).
using OwnerRelease = std::function<void(std::string_view owner, std::stop_token stop)>;

// What the runtime gives every agent turn: its agent settings (for an
// agent without a profile), its turn tool providers (offered as the agent's
// tool patterns allow) and the releases of what they keep once a task ends, the planner and critic of a spec that leaves them
// unset, the context budget of a turn (none: the model's) and its step
// limit (16 at most for a task of a schedule or an automation run).
struct RuntimeAgentSettings {
  AgentSettings base_settings;
  std::vector<ToolProvider> tool_providers;
  std::vector<OwnerRelease> owner_releases;
  bool planner_default = false;
  bool critic_default = true;
  std::optional<std::uint32_t> turn_limit;
  std::uint64_t turn_width = 40;
};

}  // namespace qiv::orchestrate
