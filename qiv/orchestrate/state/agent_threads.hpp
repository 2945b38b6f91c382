// An agent's conversations as the page and the clients list them, built from
// the project's stored agent and task records and the stored conversations.
//
//   auto threads = QIV_TRY(agent_task_records_view(store, "p1", "scout"));
//
// The conversations are the agent's own one (`default`), every conversation
// stored in the agent's own context, and the threads its tasks run in;
// conversations that carry other work (a work item's, an execution's) and
// those no longer stored are left out. Newest change first. `running` is the
// first unfinished task of the agent in that conversation (a task without a
// thread runs in the agent's own one), `asking` whether that task waits for
// an answer; the title is the conversation's, else the objective of the
// first task that named it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/agent_thread.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// "no agent named `<agent>`" when the project stores no such agent.
[[nodiscard]] std::expected<std::vector<AgentThread>, OrchError> agent_task_records_view(store::Store& store,
                                                                                        std::string_view project,
                                                                                        std::string_view agent);

// A new conversation of the agent (by name or id) stored in its own context;
// its id. Refused, storing nothing: "no agent named `<agent>`", "agent
// `<agent>` is terminated", "<name> runs on an agent program, one
// conversation".
[[nodiscard]] std::expected<std::string, OrchError> start_agent_conversation(Orchestrator& orch,
                                                                           std::string_view agent);
// The agent's conversations in the orchestrator's project, as above.
[[nodiscard]] std::expected<std::vector<AgentThread>, OrchError> agent_conversations(Orchestrator& orch,
                                                                                    std::string_view agent);

}  // namespace qiv::orchestrate
