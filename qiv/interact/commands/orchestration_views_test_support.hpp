// Shared pieces of the orchestration reports' tests: a report read back as
// lines, graph nodes and events written as the orchestrator writes them, a
// parsed command named in a few words, and board items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qiv/interact/commands/orchestration_views.hpp"

namespace qiv::interact::testing {

// The report as lines: headings "# ", texts "[tone] ", fields "label=value",
// table rows "| cell | cell" with their command after " -> ".
std::vector<std::string> lines(const Report& report);

// A task or agent node of the graph with every key the orchestrator gives
// it; the keys of `more` replace the defaults.
Json task_node(std::string id, std::string owner, Json more = Json::object());
Json agent_node(std::string name, Json more = Json::object());
GraphAnswer graph_of(Json agents, Json tasks, Json accounts = Json::array(), Json usage = Json::object());

// Events of project "p" numbered from 1, each at its time.
std::vector<TaskEvent> events_of(std::vector<std::pair<std::uint64_t, orchestrate::EventKind>> kinds);

// "refused: <text>" or the command in a few words ("spawn writer on mock:m1").
std::string parsed(const ParsedCommand& p);

orchestrate::WorkItem item(std::string id, orchestrate::WorkState state, std::optional<std::string> owner = {},
                           std::optional<std::string> blocked = {}, std::string board = "b-1");

}  // namespace qiv::interact::testing
