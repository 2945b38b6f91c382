/*
 * Describes one action to the engine, answers calls to it and turns its output into a short reply.
 * A call takes the mode from the input, compares it with the turn's own mode and writes the shared
 * slot only when the two differ. The text it returns under `result` is what mode_reply later picks
 * out.
 */
#include "qiv/interact/interaction/mode_tool.hpp"

#include <fmt/format.h>

namespace qiv::interact {

// The enumerator's value is the index, so the table must list the names in the order of the enum.
std::string_view execution_mode_name(ExecutionMode mode) {
  return rec::EnumForm<ExecutionMode>::names[static_cast<std::size_t>(mode)];
}

namespace {

runtime::ActionDescriptor mode_set_descriptor() {
  runtime::ActionDescriptor d;
  d.name = std::string(kModeSetAction);
  d.summary =
      "Set this chat's mode for its next message: plan (no changes), manual (ask before changes) or auto. Only "
      "when the person asks.";
  d.risk = RiskTier::mutate;
  Json mode = Json::object();
  mode.get_ref<Json::object_t&>().reserve(2);
  // Objects keep insertion order, so these assignments also fix the key order of the dumped
  // schema.
  mode["type"] = "string";
  mode["enum"] = Json::array({"plan", "manual", "auto"});
  Json properties = Json::object();
  properties["mode"] = std::move(mode);
  d.input_schema = Json::object();
  d.input_schema.get_ref<Json::object_t&>().reserve(3);
  d.input_schema["type"] = "object";
  d.input_schema["properties"] = std::move(properties);
  d.input_schema["required"] = Json::array({"mode"});
  d.output_schema = nullptr;
  d.ask_each_time = true;
  d.person_only = true;
  d.stays_in_plan = true;
  d.ends_with_short_reply = true;
  return d;
}

std::optional<ExecutionMode> mode_of(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("mode");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // Names must match exactly: "Plan" equals none of the three and ends in nullopt.
  for (auto mode : {ExecutionMode::plan, ExecutionMode::manual, ExecutionMode::auto_}) {
    if (text == execution_mode_name(mode)) return mode;
  }
  return std::nullopt;
}

runtime::ToolOutput result(std::string text) {
  runtime::ToolOutput out;
  out.value = Json::object({{"result", std::move(text)}});
  return out;
}

}  // namespace

runtime::DescriptorList ModeTool::descriptor_list() const {
  // Allocated once and never deleted, so no destructor runs on it at exit while something may
  // still use the list.
  static auto& kept = *new runtime::KeptDescriptors;
  return kept.get({}, [](const std::vector<std::string>&) { return std::vector{mode_set_descriptor()}; });
}

runtime::ToolResult ModeTool::call(std::string_view action, const Json& input, const runtime::CallContext&) const {
  if (action != kModeSetAction) return std::unexpected(ToolError::unknown_action(std::string(action)));
  const auto mode = mode_of(input);
  if (!mode) return std::unexpected(ToolError::bad_input(std::string(kModeSetAction), "mode is plan, manual or auto"));
  // Returns before the write, so a mode set earlier in the turn stays in the slot.
  if (*mode == turn_mode_) {
    return result(fmt::format("This chat is already in {} mode.", execution_mode_name(*mode)));
  }
  slot_->set(*mode);
  return result(fmt::format(
      "Approved. The chat switches to {} mode from the person's next message. This turn keeps {}. Tell the person.",
      execution_mode_name(*mode), execution_mode_name(turn_mode_)));
}

std::optional<std::string> mode_reply(std::string_view action, const Json& output) {
  if (action != kModeSetAction) return std::nullopt;
  if (output.is_object()) {
    auto it = output.find("result");
    if (it != output.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string();
}

}  // namespace qiv::interact
