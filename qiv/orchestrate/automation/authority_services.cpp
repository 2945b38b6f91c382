/*
 * Fills the callbacks that authority preparation asks for with lambdas over one live orchestrator.
 * They hold it by reference and look up its capacity source, project and engine on each call,
 * while the program registry is fixed when the set is built. A model preflight opens a binding
 * just long enough to learn the model text and check its routing, then gives the key back, so no
 * preflight keeps capacity after it answers.
 */
#include "qiv/orchestrate/automation/authority_services.hpp"

#include <vector>

#include "qiv/orchestrate/agent_tools/catalogue.hpp"
#include "qiv/orchestrate/execution/agent_programs.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/plugins/engine_plugins.hpp"

namespace qiv::orchestrate {

std::expected<std::string, OrchError> preflight_model(Orchestrator& orch, const std::string& key,
                                                    const std::optional<std::string>& model,
                                                    const runtime::harness::PermissionCheck& routes,
                                                    std::stop_token stop) {
  const auto& models = orch.capacity();
  // Refused before anything is opened, so there is no key to release on this path.
  if (!models) return std::unexpected(orch_refusal("models cannot be leased for automations here"));
  // QIV_TRY returns from the lambda, not from the function, so a refused binding or a failed
  // routing check still reaches the release below. The lease object itself is gone by then; only
  // the model text outlives it.
  std::expected<std::string, OrchError> frozen = [&]() -> std::expected<std::string, OrchError> {
    auto lease = QIV_TRY(models->open_binding(key, model, std::nullopt, stop));
    QIV_TRY(check_approval_routing(lease, routes));
    return std::move(lease.model);
  }();
  // A failed opening may still have left a lane under the key.
  models->release(key);
  return frozen;
}

AuthorityServices orchestrator_authority_services(Orchestrator& orch, AuthorityOptions options) {
  AuthorityServices services;
  // The registry task turns resolve agent programs with, unless the caller
  // gives its own.
  if (!options.programs) options.programs = orch.programs();
  services.names_agent_program = [programs = std::move(options.programs)](
                                     const std::optional<std::string>& model) -> std::expected<bool, OrchError> {
    if (!model) return false;
    // A failed resolution is passed on as an error; one that finds no program answers false, which
    // marks the name as an ordinary model.
    return QIV_TRY(agent_program_resolve(programs.get(), *model)).has_value();
  };
  // The routing check and the stop token belong to the set, so one stop ends whichever preflight
  // of it is waiting.
  services.preflight_model = [&orch, routes = std::move(options.routes), stop = options.stop](
                                 const std::string& key, const std::optional<std::string>& model) {
    return preflight_model(orch, key, model, routes, stop);
  };
  services.find_descriptor = [&orch](std::string_view action) -> std::optional<runtime::ActionDescriptor> {
    const auto& engine = orch.engine();
    // Without an engine no action is found, which preparation reports as an unavailable action.
    if (!engine) return std::nullopt;
    const std::string project = orch.project_id();
    const auto context = runtime::project_tool_context(*engine, project);
    auto found = runtime::Engine::find_descriptor(context->adapters_for_project(project), action);
    if (!found) return std::nullopt;
    return std::move(found->descriptor);
  };
  services.agent_tool_descriptor = [&orch](std::string_view action, const std::map<std::string, AgentSpec>& agents)
      -> std::optional<runtime::ActionDescriptor> {
    std::vector<AgentCandidate> reachable;
    for (const auto& [name, spec] : agents) reachable.push_back({name, spec.role});
    // The catalogue is built anew from the agents passed in, so the descriptor reflects that set
    // and not the orchestrator's present agents.
    for (auto& descriptor : execution_agent_tool_catalogue(reachable, orch.weak_from_this())) {
      if (descriptor.name == action) return std::move(descriptor);
    }
    return std::nullopt;
  };
  return services;
}

}  // namespace qiv::orchestrate
