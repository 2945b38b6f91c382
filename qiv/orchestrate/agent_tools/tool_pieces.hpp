// The pieces the agents tools of a task's turn and of a person's chat share:
// lenient input readings, the outcome of a task as a tool answers it, the
// model choice for a new agent and the spec of a colleague.
//
//   std::string to = input_text(input, "to");          // "" unless a string
//   Json outcome = task_outcome_json(ended_task);
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

// The action that creates a colleague, offered to a task's turn and to a chat.
inline constexpr std::string_view kAgentsCreateAction = "agents.create";

// The key's string value without surrounding Unicode white space; "" when
// the key is missing, not a string, or the input is not an object.
std::string input_text(const Json& input, std::string_view key);
// The string elements of the key's array, unchanged; empty for anything else.
std::vector<std::string> input_strings(const Json& input, std::string_view key);
// Absent, a JSON boolean: its value; anything else counts as true.
bool input_wait_flag(const Json& input);

// {"task","agent","state","result","error","artifacts","tokens"}.
Json task_outcome_json(const TaskRecord& task);

// The artifact ids of the string elements, each without every leading
// "art:"; other elements are skipped.
std::vector<std::string> artifact_ids_read(const Json& array);

// The model a caller asks for a new agent, and the effort apart from it.
struct ModelChoice {
  std::optional<std::string> model;
  std::optional<std::string> reasoning;

  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// Reads "model" and "reasoning": each, when present (null included), a
// non-empty string without white space at its ends of at most 512 bytes,
// else "<key> must be a non-empty string"; both present with an "@" in the
// model: "choose reasoning separately or in model, not both".
[[nodiscard]] std::expected<ModelChoice, OrchError> model_reasoning_choice_read(const Json& input);

// The model of a new agent from the choice and the inherited model: refusals
// "choose a model before reasoning" and "invalid reasoning effort".
[[nodiscard]] std::expected<std::optional<std::string>, OrchError> resolve_model_choice(
    const ModelChoice& choice, const std::optional<std::string>& inherited);

// Schema properties: {"type", "description" when not empty} and
// {"type":"array","items":{"type":"string"}, "description" when not empty}.
Json typed_property(std::string_view type, std::string_view description = {});
Json strings_property(std::string_view description = {});

// An orchestrator error as a tool shows it: "tool error: <text>".
ToolError tool_error_of(const OrchError& error);

}  // namespace qiv::orchestrate
