/*
 * Works out which agents, models and actions a revision may use and freezes them into an
 * activation. prepare_authority reads the project's agents in one transaction, narrows them to
 * those the draft can reach, and resolves a model for each agent and General step. It then looks
 * up a descriptor for every allowed action and computes the digest last. A refusal at any point
 * ends the whole preparation, and the result is returned to the caller, not stored here.
 */
#include "qiv/orchestrate/automation/authority.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "qiv/core/records/uuid.hpp"
#include "qiv/orchestrate/execution/agent_spec_check.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

// The number is written out in the text, while the check uses kMaxReachableAgents, so both have to
// change together.
const OrchError too_many = orch_refusal("one automation can authorize at most 32 reachable agents");

bool delegation_granted(const Draft& draft) {
  return std::ranges::any_of(draft.authority.actions,
                             [](const AllowedAction& a) { return a.action == "agents.delegate"; });
}

// An agent may delegate to the names it lists, or to anyone through "*". An empty list allows
// nobody.
bool allows(const AgentSpec& from, std::string_view to) {
  return std::ranges::any_of(from.delegates_to, [&](const std::string& name) { return name == "*" || name == to; });
}

// Dropping the four dashes from the 36 characters of a UUID leaves 32 hex digits.
std::string hex_uuid() {
  std::string id;
  for (char c : new_uuid_v4()) {
    if (c != '-') id += c;
  }
  return id;
}

std::expected<runtime::ActionDescriptor, OrchError> granted_descriptor(const AuthorityServices& services,
                                                                      const AllowedAction& allowed,
                                                                      const std::map<std::string, AgentSpec>& agents) {
  const std::string& action = allowed.action;
  std::optional<runtime::ActionDescriptor> descriptor;
  if (action.starts_with("agents.")) {
    // Of the agent operations only these two can be granted. The others are refused before a
    // descriptor is even looked up.
    if (action != "agents.wait" && action != "agents.delegate") {
      return orch_refused("this agent operation cannot yet preserve automation authority");
    }
    // The descriptor is asked for with the frozen agents, so the caller must have filled that map
    // first.
    if (services.agent_tool_descriptor) descriptor = services.agent_tool_descriptor(action, agents);
  } else if (services.find_descriptor) {
    descriptor = services.find_descriptor(action);
  }
  // A lookup service that isn't set ends here too, so an action without a descriptor is never
  // granted.
  if (!descriptor) return orch_refused(action + " is not an available action");
  if (descriptor->person_only) return orch_refused("a person-only action cannot be granted to an automation");
  // An unattended action that mutates must be eligible for automatic approval and must not ask
  // each time or be limited to once a turn. The same action passes this check when it isn't marked
  // unattended.
  if (allowed.unattended && descriptor->risk == RiskTier::mutate &&
      (!descriptor->auto_eligible || descriptor->ask_each_time || descriptor->once_a_turn)) {
    return orch_refused(action + " requires a live approval");
  }
  for (const auto& [name, bound] : allowed.inputs) {
    if (std::holds_alternative<WorkspacePathBound>(bound)) {
      return orch_refused(action + " has no verified contract for the requested folder bound");
    }
  }
  return std::move(*descriptor);
}

std::expected<std::string, OrchError> preflight(const AuthorityServices& services, const std::string& key,
                                               const std::optional<std::string>& model) {
  // Without the service the activation is refused, since an unresolved model can't be frozen.
  if (!services.preflight_model) return orch_refused("models cannot be leased for automations here");
  return services.preflight_model(key, model);
}

std::expected<bool, OrchError> names_program(const AuthorityServices& services, const std::optional<std::string>& model) {
  // Without the service no model counts as an agent program, and preparation goes on.
  if (!services.names_agent_program) return false;
  return services.names_agent_program(model);
}

}  // namespace

std::expected<std::map<std::string, AgentRecord>, OrchError> project_agents_read_txn(store::StoreTxn& tx) {
  std::map<std::string, AgentRecord> agents;
  for (const auto& row : QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, kAgentRecordKind)))) {
    auto agent = QIV_TRY(orch_read(AgentRecord::read_json(row)));
    // The name is copied first because the next line moves the agent into the map in the same call
    // that uses the name as key. If two rows share a name, the later one wins.
    auto name = agent.name;
    agents.insert_or_assign(std::move(name), std::move(agent));
  }
  return agents;
}

// Starts from the agents the steps name and, if delegation is granted, follows delegates_to until
// nothing new turns up. The set makes the returned names unique and sorted.
std::expected<std::vector<std::string>, OrchError> reachable_agents(const Draft& draft,
                                                                   const std::map<std::string, AgentRecord>& agents) {
  const bool delegation = delegation_granted(draft);
  std::set<std::string> reach;
  for (const auto& step : draft.steps) {
    const auto* agent = std::get_if<AgentAction>(&step.action);
    if (agent == nullptr) continue;
    if (const auto* named = std::get_if<AgentTarget>(&agent->target)) {
      // The name goes in unchecked. An unknown one is refused in the loop below when delegation is
      // granted, and otherwise by prepare_authority.
      reach.insert(named->name);
    } else if (delegation) {
      // A General step has no delegates_to list of its own, so with delegation it can reach every
      // agent that isn't terminated. Without delegation it adds none.
      for (const auto& [name, record] : agents) {
        if (record.state != AgentState::terminated) reach.insert(name);
      }
    }
  }
  if (delegation) {
    for (;;) {
      // Each round works from a copy and only adds to the set, so equal sizes mean nothing new was
      // found. If writer may delegate to editor and editor to checker, the set grows from one name
      // to two, then three, and the fourth round ends the loop.
      const auto round = reach;
      for (const auto& from : round) {
        auto found = agents.find(from);
        if (found == agents.end()) return std::unexpected(unknown_agent_error(from));
        for (const auto& [name, record] : agents) {
          if (record.state != AgentState::terminated && name != from && allows(found->second.spec, name)) {
            reach.insert(name);
          }
        }
      }
      if (reach.size() == round.size()) break;
      // Stops a growing set early. The check after the loop is still needed for drafts without
      // delegation and for a set that was too large from the start.
      if (reach.size() > kMaxReachableAgents) return std::unexpected(too_many);
    }
  }
  if (reach.size() > kMaxReachableAgents) return std::unexpected(too_many);
  return std::vector<std::string>(reach.begin(), reach.end());
}

std::expected<PreparedActivation, OrchError> prepare_authority(Orchestrator& orch, const AuthorityServices& services,
                                                               const Revision& revision) {
  const Draft& draft = revision.draft;
  // The transaction covers only the reads from the store. Model preflight comes afterwards, so it
  // doesn't hold the transaction open.
  auto agents = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(),
      [&](store::StoreTxn& tx) -> std::expected<std::map<std::string, AgentRecord>, OrchError> {
        if (services.activation_issues) {
          auto issues = QIV_TRY(services.activation_issues(tx, draft));
          if (!issues.empty()) return orch_refused(issues.front().message);
        }
        return project_agents_read_txn(tx);
      }));
  const auto reach = QIV_TRY(reachable_agents(draft, agents));

  PreparedActivation prepared;
  Activation& activation = prepared.value;
  activation.id = "ag-" + hex_uuid();
  // The activation id keeps the keys of separate preparations apart, and the "agent/" and "step/"
  // parts do the same for an agent and a step with equal names.
  const std::string preflight_base = fmt::format("{}/automation/preflight/{}/", orch.project_id(), activation.id);
  for (const auto& name : reach) {
    auto found = agents.find(name);
    if (found == agents.end()) return std::unexpected(unknown_agent_error(name));
    const AgentRecord& agent = found->second;
    // Needed although reachable_agents skips terminated agents, because an agent named directly by
    // a step is added there whatever its state.
    if (agent.state == AgentState::terminated) return std::unexpected(agent_terminated_error(name));
    QIV_TRY(agent_profile_offered(agent.spec, orch.profiles()));
    if (QIV_TRY(names_program(services, agent.spec.model))) {
      return orch_refused("this agent program has no verified automation containment contract");
    }
    const auto model = QIV_TRY(preflight(services, preflight_base + "agent/" + name, agent.spec.model));
    // The spec is kept as it was read, beside the frozen copy, which differs in carrying the model
    // that preflight returned.
    prepared.observed.emplace(name, agent.spec);
    AgentSpec frozen = agent.spec;
    frozen.model = model;
    activation.agents.emplace(name, std::move(frozen));
  }
  for (const auto& step : draft.steps) {
    const auto* action = std::get_if<AgentAction>(&step.action);
    if (action == nullptr) continue;
    if (const auto* named = std::get_if<AgentTarget>(&action->target)) {
      auto frozen = activation.agents.find(named->name);
      if (frozen == activation.agents.end()) return std::unexpected(unknown_agent_error(named->name));
      // The model is optional in the spec, so it is checked before being dereferenced for the
      // selection.
      if (!frozen->second.model) return orch_refused("the frozen model is missing");
      activation.selections.emplace(step.id, FrozenSelection{*frozen->second.model, frozen->second});
      continue;
    }
    const auto& choice = std::get<GeneralTarget>(action->target).model;
    if (QIV_TRY(names_program(services, choice))) {
      return orch_refused("an external program cannot replace General in an automation");
    }
    auto model = QIV_TRY(preflight(services, preflight_base + "step/" + step.id, choice));
    // The empty agent marks this as a General step. A selection for a named agent carries the
    // frozen spec instead.
    activation.selections.emplace(step.id, FrozenSelection{std::move(model), std::nullopt});
  }
  for (const auto& allowed : draft.authority.actions) {
    activation.descriptors.emplace(allowed.action, QIV_TRY(granted_descriptor(services, allowed, activation.agents)));
  }
  activation.automation = revision.automation;
  activation.revision = revision.number;
  activation.phase = ActivationPhase::prepared;
  activation.created_ms = orch.now_ms();
  // Computed last, when the agents, selections, descriptors and the remaining fields are all in
  // place. A field set after this line could not be reflected in the digest.
  activation.digest = activation_grant_digest(activation, revision.digest);
  return prepared;
}

}  // namespace qiv::orchestrate
