// A project's agents as the store keeps them: one row of kind "orch_agent"
// per agent (kAgentRecordKind), id "<project>/<name>", scope the project.
//
// An agent belongs to the project whose agents are listed when its record's
// `scope` (the agent's own context) is the project itself or a project whose
// parent is that project. A record whose scope names no project, or a
// project under another parent, is left out of the list: it is kept in the
// store, only not taken as one of this project's agents.
//
//   auto agents = QIV_TRY(project_agents_load(store, "p1"));   // by name
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

// The project's agents by name, of two records with one name the later
// written. The first record that does not read fails the whole call with a
// Json error; a store failure with a Store error.
[[nodiscard]] std::expected<std::map<std::string, AgentRecord>, OrchError> project_agents_load(
    store::Store& store, std::string_view project);

}  // namespace qiv::orchestrate
