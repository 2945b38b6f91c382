// Agent changes asked for under a caller's request id, so that asking again
// (a phone that lost the answer, a resume after a restart) finds the change
// the first asking made instead of making it twice.
//
//   auto agent = QIV_TRY(create_agent_for_request(orch, spec, "d1:e9:7", stop));
//   QIV_TRY(change_agent_model_for_request(orch, "scout", "a:b@high", "d1:e9:8", stop));
//
// Both hold the creation lock (agent_tool_lock) from the name check to the
// end of the making, so two creations of one name, or a creation and a model
// change of one agent, never interleave.
#pragma once

#include <expected>
#include <stop_token>
#include <string_view>

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kAgentNameTaken = "an agent with that name already exists";
inline constexpr std::string_view kAgentBusy = "the agent is busy";
inline constexpr std::string_view kModelChangeConflict = "model change request conflict";

// The agent the request made: the existing agent of that name when its
// creation_request is `request`, else a new one made with `request` as its
// creation_request. Refused: kAgentNameTaken for an agent of that name made
// otherwise, and what spawn_agent refuses.
[[nodiscard]] std::expected<AgentRecord, OrchError> create_agent_for_request(Orchestrator& orch, AgentSpec spec,
                                                                             std::string_view request,
                                                                             std::stop_token stop = {});

// Gives the agent the model `selection` (its spec text, "@effort" included),
// leaving the orch_model_change record under `request`. Done already when
// that record names this agent, project and model; kModelChangeConflict when
// it names anything else. Refused first when another live runtime holds the
// agent's work; "no agent named `<name>`"; kAgentBusy for an agent that is
// not idle.
[[nodiscard]] std::expected<void, OrchError> change_agent_model_for_request(Orchestrator& orch,
                                                                            std::string_view agent,
                                                                            std::string_view selection,
                                                                            std::string_view request,
                                                                            std::stop_token stop = {});

}  // namespace qiv::orchestrate
