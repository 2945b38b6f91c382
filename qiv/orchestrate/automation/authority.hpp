// The authority of one revision of an automation, derived and frozen before
// anything runs: the agents its steps may reach (at most 32), the model each
// agent and each General step will use, and the exact descriptor of every
// action it may call. Anything whose behaviour cannot be bound to the run's
// approvals is refused.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/automation/draft_validation.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/runtime/engine/descriptor.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::size_t kMaxReachableAgents = 32;

// What deriving an authority asks of the parts around it.
struct AuthorityServices {
  // The activation issues of a draft (unavailable agents and files), read in
  // the caller's transaction; the first one refuses.
  std::function<std::expected<std::vector<ValidationIssue>, OrchError>(store::StoreTxn&, const Draft&)>
      activation_issues;
  // Resolves a model choice: its refusal, or whether it names an outside
  // agent program.
  std::function<std::expected<bool, OrchError>(const std::optional<std::string>& model)> names_agent_program;
  // Leases a model for the preflight key with the choice, checks that every
  // action of it passes through the execution's approvals, finishes the
  // lease whatever happened, and answers the frozen model text.
  std::function<std::expected<std::string, OrchError>(const std::string& key, const std::optional<std::string>& model)>
      preflight_model;
  // The descriptor of an action of the automation's engine.
  std::function<std::optional<runtime::ActionDescriptor>(std::string_view action)> find_descriptor;
  // The automation form of one of the orchestrator's agent tools, offered
  // for the frozen agents.
  std::function<std::optional<runtime::ActionDescriptor>(std::string_view action,
                                                         const std::map<std::string, AgentSpec>& agents)>
      agent_tool_descriptor;
};

// The project's agents as stored, by name.
[[nodiscard]] std::expected<std::map<std::string, AgentRecord>, OrchError> project_agents_read_txn(store::StoreTxn& tx);

// The agents the steps may reach, ascending: each agent step's agent, and
// with `agents.delegate` granted every live agent a General step could hand
// work to, closed over each agent's `delegates_to`.
[[nodiscard]] std::expected<std::vector<std::string>, OrchError> reachable_agents(
    const Draft& draft, const std::map<std::string, AgentRecord>& agents);

// The frozen authority of the revision, with the agents as observed. Writes
// nothing; holds no orchestrator lock.
[[nodiscard]] std::expected<PreparedActivation, OrchError> prepare_authority(Orchestrator& orch,
                                                                           const AuthorityServices& services,
                                                                           const Revision& revision);

}  // namespace qiv::orchestrate
