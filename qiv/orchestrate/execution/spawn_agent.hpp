// Making an agent of the project, or making an existing one again.
//
//   auto held = orch.agent_tool_lock().acquire(stop);
//   auto made = QIV_TRY(spawn_agent(orch, std::move(spec), {}, stop));
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate {

// The record a model change made through SpawnOptions::model_change leaves
// under its request id: {agent, project, model}.
inline constexpr std::string_view kModelChangeKind = "orch_model_change";

// Makes the agent (or makes an existing one again): checks the spec, binds
// it to its model, gives a new agent a project of its own, stores the record
// (with its companion record, all or none), enters it and emits
// agent_spawned. Callers hold the creation lock (agent_tool_lock).
// Reports what the agent's model session does (on the orchestrator's feed,
// under the agent's name); a binding without a session reports nothing.
void observe_agent_session(Orchestrator& orch, const std::string& agent, const ModelBinding& binding);

[[nodiscard]] std::expected<AgentRecord, OrchError> spawn_agent(Orchestrator& orch, AgentSpec spec,
                                                                SpawnOptions options = {}, std::stop_token stop = {});

}  // namespace qiv::orchestrate
