/*
 * Lets an agent store its own standing instructions through a tool call. The descriptor tells the
 * model when to call and what to pass; the handler checks the input again, then that the
 * orchestrator still lives and that the task may do setup now, and only then stores the text.
 * Every refusal comes before the store is touched and goes back as a ToolError.
 */
#include "qiv/orchestrate/groups/role_tool.hpp"

#include <utility>

#include <fmt/format.h>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/orchestrate/groups/setup_ops.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate {

namespace {

// Limits only the echo in the tool's result, not the text that is stored.
constexpr std::size_t kPreviewChars = 300;

constexpr std::string_view kRoleSummary =
    "Set your standing instructions, kept for every later message: who you are or how you must always work, as the "
    "person just stated it. Pass the full text (merge any earlier text you keep); empty text clears it. Use it only "
    "when the person's own message says who you are or how you always work, never for a one-off request, and call "
    "it before any other tool. Then answer in one short line that you will.";

}  // namespace

runtime::ActionDescriptor role_set_descriptor() {
  auto d = runtime::ActionDescriptor::make(std::string(kRoleSetAction), std::string(kRoleSummary), RiskTier::observe);
  d.reuse = runtime::Reuse::volatile_;
  d.ends_with_short_reply = true;
  Json instructions = Json::object();
  instructions["type"] = "string";
  instructions["maxLength"] = kStandingMaxChars;
  Json properties = Json::object();
  properties["instructions"] = std::move(instructions);
  d.input_schema = Json::object();
  d.input_schema["type"] = "object";
  // Required even for clearing: the model has to pass an empty text, as a missing field is
  // refused.
  d.input_schema["required"] = Json::array({"instructions"});
  d.input_schema["properties"] = std::move(properties);
  return d;
}

std::expected<Json, ToolError> role_set_handle(const std::weak_ptr<Orchestrator>& weak, std::string_view agent,
                                               std::string_view task, std::string_view action, const Json& input,
                                               std::stop_token) {
  // A non-object input, a missing field and a value that is not text share one error. get_ref
  // below needs this check, since it throws on another type.
  const auto given = input.is_object() ? input.find("instructions") : input.end();
  if (!input.is_object() || given == input.end() || !given->is_string()) {
    return std::unexpected(ToolError::bad_input(std::string(action), "instructions is text"));
  }
  const std::string_view text = given->get_ref<const std::string&>();
  // Counts characters, not bytes, so "é" is one though it takes two bytes in UTF-8. Blanks around
  // the text do not count towards the limit.
  if (utf8::char_count(trim_unicode_whitespace(text)) > kStandingMaxChars) {
    return std::unexpected(
        ToolError::bad_input(std::string(action), fmt::format("instructions: at most {} characters", kStandingMaxChars)));
  }
  // The weak pointer does not keep the orchestrator alive between calls; the lock holds it until
  // this one returns.
  auto orch = weak.lock();
  if (!orch) return std::unexpected(ToolError::tool("the orchestrator is gone"));
  // Has to precede the store below, which would otherwise change the agent's instructions from a
  // task not allowed to.
  if (!setup_tool_allowed(*orch, task, kRoleSetAction)) {
    return std::unexpected(
        ToolError::tool("Set your role only from the person's own message, before reading anything else."));
  }
  auto stored = set_standing_instructions(*orch, agent, text);
  if (!stored) return std::unexpected(tool_error_of(stored.error()));
  // Worded from the text as stored, not as given, so the model is told what was really kept.
  const std::string result =
      stored->empty() ? std::string("Standing instructions cleared from the person's next message.")
                      : "Standing instructions kept from the person's next message (this turn keeps its prompt): " +
                            clip_trimmed(*stored, kPreviewChars);
  return Json::object({{"result", result}});
}

}  // namespace qiv::orchestrate
