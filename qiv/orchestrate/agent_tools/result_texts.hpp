// What an agent's model reads of the results of the `agents` tools: a short
// text and the task, artifact or schedule ids it names, made from the
// tool's JSON result.
//
//   auto shown = agent_tool_result_text("agents.message", result);
//   // "message to bob into its running task", no ids
//   prompts.distill.handlers.push_back(agent_tool_result_presenter());
//
// A field that is missing or not of the expected type reads as the empty
// text (strings) or as absent (booleans, arrays).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/runtime/harness/evidence.hpp"

namespace qiv::orchestrate {

// A task's outcome (task_outcome_json, with "taken_up" when there is one):
// "{agent} {state} task {task}", the error and the take-up in parentheses,
// the result after ": " cut to 2400 characters (then a line telling the
// clip path that reads all of it), and a line per artifact. Ids: the task,
// then each artifact's.
runtime::harness::Summary task_result_brief(const Json& result, std::string_view clip_path);

// The text of an agents tool's result; none for any other action name
// (compared exactly). The automation form of agents.delegate and
// agents.wait ({"results": [...]}, each task's files under "files") reads
// as one brief per task.
std::optional<runtime::harness::Summary> agent_tool_result_text(std::string_view action, const Json& result);

// The turn handler that presents the agents tools' results; one shared,
// stateless instance.
std::shared_ptr<const runtime::harness::TurnHandler> agent_tool_result_presenter();

}  // namespace qiv::orchestrate
