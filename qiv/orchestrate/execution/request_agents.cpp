/*
 * Runs agent creation and model change under a request id, so a repeat is answered from what the
 * first asking left behind. Both operations take the agent tool lock, look for that earlier trace
 * and go on to spawn_agent when there is none. A creation is recognised by creation_request on the
 * agent itself, a model change by a separate record stored under the request id. Nothing is
 * written here: the id travels to spawn_agent in SpawnOptions.
 */
#include "qiv/orchestrate/execution/request_agents.hpp"

#include "qiv/orchestrate/execution/live_elsewhere.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

// The guard is moved out to the caller, whose local `held` keeps the lock until it returns,
// spawn_agent included. A failed acquire becomes a runtime error.
[[nodiscard]] std::expected<CancellableMutex::Guard, OrchError> creation_lock(Orchestrator& orch,
                                                                              std::stop_token stop) {
  auto held = orch.agent_tool_lock().acquire(std::move(stop));
  if (!held) return std::unexpected(orch_runtime_error("the agent change was stopped"));
  return std::move(*held);
}

// A missing key or a value that is not a string counts as a mismatch.
bool text_is(const Json& record, std::string_view key, std::string_view want) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

std::expected<AgentRecord, OrchError> create_agent_for_request(Orchestrator& orch, AgentSpec spec,
                                                               std::string_view request, std::stop_token stop) {
  auto held = QIV_TRY(creation_lock(orch, stop));
  if (auto existing = orch.agents().get(spec.name)) {
    // Name and request decide alone; the rest of the spec is not compared, so a repeat gets the
    // agent as it now stands.
    if (existing->creation_request == request) return std::move(*existing);
    return std::unexpected(orch_refusal(std::string(kAgentNameTaken)));
  }
  SpawnOptions options;
  options.creation_request = std::string(request);
  return spawn_agent(orch, std::move(spec), std::move(options), std::move(stop));
}

std::expected<void, OrchError> change_agent_model_for_request(Orchestrator& orch, std::string_view agent,
                                                              std::string_view selection, std::string_view request,
                                                              std::stop_token stop) {
  QIV_TRY(agent_live_elsewhere_check(orch, agent));
  auto held = QIV_TRY(creation_lock(orch, stop));
  auto existing = orch.agents().get(agent);
  if (!existing) return std::unexpected(unknown_agent_error(agent));
  // Looked up before the idle check, so a repeat of a finished change succeeds even while the
  // agent is running.
  auto earlier = QIV_TRY(orch_store(store::store_record_get(orch.store(), kModelChangeKind, request)));
  if (earlier) {
    if (earlier->is_object() && text_is(*earlier, "agent", agent) && text_is(*earlier, "project", orch.project_id()) &&
        text_is(*earlier, "model", selection)) {
      return {};
    }
    return std::unexpected(orch_refusal(std::string(kModelChangeConflict)));
  }
  if (existing->state != AgentState::idle) return std::unexpected(orch_refusal(std::string(kAgentBusy)));
  // Starts from the agent's current spec, so everything but the model carries over.
  AgentSpec spec = existing->spec;
  spec.model = std::string(selection);
  SpawnOptions options;
  options.model_change = std::string(request);
  QIV_TRY(spawn_agent(orch, std::move(spec), std::move(options), std::move(stop)));
  return {};
}

}  // namespace qiv::orchestrate
