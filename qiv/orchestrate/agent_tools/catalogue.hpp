// What an agent's model is told about the `agents` tools of its task's turn:
// the descriptors of the project agents adapter, built afresh from the
// turn's AgentToolConfig on every request.
//
//   AgentToolConfig config{.agent = "ana", .task = "t-1", .delegate_targets = {{"bob", "reviews"}}};
//   auto tools = agent_tool_catalogue(config);   // agents.delegate, agents.wait
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qiv/orchestrate/state/agent_names.hpp"
#include "qiv/runtime/engine/descriptor.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// Which schedule tools a turn offers; `auto_approve`: the chat runs in the
// auto execution mode (or its mode is unknown).
struct ScheduleOffer {
  bool schedule = false;
  bool unschedule = false;
  bool auto_approve = false;
};

// The object of the project agents adapter, filled once per turn. A target
// is {name, label}: the label is the agent's role for delegate targets and
// its title for start targets.
struct AgentToolConfig {
  std::string agent;
  std::string task;
  std::vector<AgentCandidate> delegate_targets;
  std::vector<AgentCandidate> start_targets;
  std::weak_ptr<Orchestrator> orchestrator;
  bool may_create = false;
  bool results_return = false;
  std::optional<ScheduleOffer> schedule_offer;
};

// agents.create, agents.start, agents.delegate, agents.wait, agents.message,
// agents.schedule, agents.unschedule, each under its condition; the schedule
// tools only while the orchestrator lives.
std::vector<runtime::ActionDescriptor> agent_tool_catalogue(const AgentToolConfig& config);

// The catalogue of a turn of an automation step: agents.delegate, whose
// `wait` accepts only true, and agents.wait over the step's own tasks; empty
// without reachable agents.
std::vector<runtime::ActionDescriptor> execution_agent_tool_catalogue(std::span<const AgentCandidate> reachable,
                                                                      std::weak_ptr<Orchestrator> orchestrator);

}  // namespace qiv::orchestrate
