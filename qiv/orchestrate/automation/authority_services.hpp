// The authority services of a running program, over its orchestrator: model
// preflights leased from the orchestrator's capacity source, the action
// descriptors of its engine, the agent programs it knows and the automation
// form of its agent tools. One set serves the host's automation operations
// and the schedule side's preparation alike.
//
//   auto services = orchestrator_authority_services(orch, {.routes = routes});
//   auto prepared = prepare_authority(orch, services, revision);
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "qiv/orchestrate/automation/authority.hpp"
#include "qiv/orchestrate/execution/agent_programs.hpp"
#include "qiv/orchestrate/state/approval_routing.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/runtime/harness/model_step.hpp"

namespace qiv::orchestrate {

// What the program gives beside the orchestrator.
struct AuthorityOptions {
  // Whether a model client sends every action back through the host; empty:
  // the client's own answer (as General's step turns take it).
  runtime::harness::PermissionCheck routes;
  // The agent programs an agent's model may name; none takes the
  // orchestrator's own (OrchestratorConfig::programs), as task turns do, and
  // without one every program is refused.
  std::shared_ptr<AgentPrograms> programs;
  // Ends a preflight lease that waits for capacity (the call's stop).
  std::stop_token stop;
};

// Leases the model for `key` from the orchestrator's capacity source, checks
// its routing and answers the leased model text; the lease is released
// whatever happened.
[[nodiscard]] std::expected<std::string, OrchError> preflight_model(Orchestrator& orch, const std::string& key,
                                                                  const std::optional<std::string>& model,
                                                                  const runtime::harness::PermissionCheck& routes,
                                                                  std::stop_token stop = {});

// Every service bound to `orch`, which must outlive the answer's use;
// `activation_issues` is left for the caller to fill.
[[nodiscard]] AuthorityServices orchestrator_authority_services(Orchestrator& orch, AuthorityOptions options = {});

}  // namespace qiv::orchestrate
