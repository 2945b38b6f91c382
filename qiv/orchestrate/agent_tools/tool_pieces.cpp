/*
 * Reads the inputs of the agents tools and builds the JSON they share. Plain fields are read
 * leniently, where a wrong type counts as missing, but the model choice is read strictly and
 * refused with a message. A choice takes two steps: model_reasoning_choice_read checks its form,
 * then resolve_model_choice joins it with the inherited model.
 */
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"

#include <algorithm>

#include "qiv/core/text.hpp"

namespace qiv::orchestrate {

std::string input_text(const Json& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string()) return {};
  return std::string(trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

std::vector<std::string> input_strings(const Json& input, std::string_view key) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_array()) return out;
  // Order, duplicates and white space are kept; unlike input_text, nothing is trimmed.
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

bool input_wait_flag(const Json& input) {
  if (!input.is_object()) return true;
  auto it = input.find("wait");
  // Only a JSON false turns waiting off; the text "false" still waits.
  return it == input.end() || !it->is_boolean() || it->get<bool>();
}

Json task_outcome_json(const TaskRecord& task) {
  Json out = Json::object();
  out["task"] = task.id;
  out["agent"] = task.owner;
  out["state"] = task_state_name(task.state);
  // A missing result or error is written as null, so the keys are the same for every task.
  out["result"] = task.result ? Json(*task.result) : Json(nullptr);
  out["error"] = task.error ? Json(*task.error) : Json(nullptr);
  out["artifacts"] = rec::write_value(task.outputs);
  out["tokens"] = task.usage.prompt_tokens + task.usage.completion_tokens;
  return out;
}

std::vector<std::string> artifact_ids_read(const Json& array) {
  std::vector<std::string> ids;
  if (!array.is_array()) return ids;
  for (const auto& element : array) {
    if (!element.is_string()) continue;
    // A view that moves past each "art:" without copying: "art:art:x" ends as "x", and "art:"
    // alone stays in the list as an empty id.
    std::string_view id = element.get_ref<const std::string&>();
    while (id.starts_with("art:")) id.remove_prefix(4);
    ids.emplace_back(id);
  }
  return ids;
}

namespace {

// In bytes, as size() counts them, not in characters.
constexpr std::size_t kChoiceTextLimit = 512;

// An absent key is no choice, but a key that is present must hold a usable text: null, a number,
// outer white space and too long a text all get the same refusal.
std::expected<std::optional<std::string>, OrchError> choice_text_read(const Json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (!text.empty() && text.size() <= kChoiceTextLimit && trim_unicode_whitespace(text) == text) return text;
  }
  return std::unexpected(orch_refusal(std::string(key) + " must be a non-empty string"));
}

}  // namespace

std::expected<ModelChoice, OrchError> model_reasoning_choice_read(const Json& input) {
  ModelChoice choice;
  // Read first, so its refusal is the one shown when both fields are wrong.
  choice.model = QIV_TRY(choice_text_read(input, "model"));
  choice.reasoning = QIV_TRY(choice_text_read(input, "reasoning"));
  if (choice.model && choice.reasoning && choice.model->contains('@')) {
    return std::unexpected(orch_refusal("choose reasoning separately or in model, not both"));
  }
  return choice;
}

std::expected<std::optional<std::string>, OrchError> resolve_model_choice(const ModelChoice& choice,
                                                                          const std::optional<std::string>& inherited) {
  if (!choice.model && !choice.reasoning) return inherited;
  std::string model;
  if (choice.model) {
    // A model alone is taken as written, with any "@" part it has.
    if (!choice.reasoning) return *choice.model;
    model = *choice.model;
  } else {
    if (!inherited) return std::unexpected(orch_refusal("choose a model before reasoning"));
    model = *inherited;
  }
  const std::string& effort = *choice.reasoning;
  // Also keeps "@" out of the effort, so the joined name has just one.
  if (!std::ranges::all_of(effort, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; })) {
    return std::unexpected(orch_refusal("invalid reasoning effort"));
  }
  // Without an "@", find gives npos and the whole model is kept; "a:b@high" with "low" becomes
  // "a:b@low".
  return model.substr(0, model.find('@')) + "@" + effort;
}

Json typed_property(std::string_view type, std::string_view description) {
  Json p = Json::object();
  p["type"] = type;
  if (!description.empty()) p["description"] = description;
  return p;
}

Json strings_property(std::string_view description) {
  // Made without the description, which is added after "items" so that the keys keep that order.
  Json p = typed_property("array");
  p["items"] = Json::object({{"type", "string"}});
  if (!description.empty()) p["description"] = description;
  return p;
}

ToolError tool_error_of(const OrchError& error) { return ToolError::tool(error.full_text()); }

}  // namespace qiv::orchestrate
