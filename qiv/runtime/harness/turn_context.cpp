/*
 * Builds the text of a turn's context message and estimates what each part of a request costs.
 * measure_request draws on the other functions here for messages, tool definitions and the budget.
 * What it cannot count directly it gets by subtraction: the task is the rest of the context
 * message, and the tool rounds are the rest of the total. A part missing from those subtractions
 * therefore shows up in one of these two figures.
 */
#include "qiv/runtime/harness/turn_context.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "qiv/runtime/harness/words.hpp"

namespace qiv::runtime::harness {
namespace {

// Has to follow the set of meta-tools: a name missing here is counted under action_schemas as if
// it were a loaded action. Keep the array size equal to the number of names, since a larger size
// would leave empty entries that match an empty tool name.
constexpr std::array<std::string_view, 11> kMetaToolNames = {
    "present",         "load_action",     "record_note",      "list_actions",       "get_evidence",      "record_state",
    "search_evidence", "find_capability", "search_knowledge", "propose_capability", "acquire_capability"};

bool meta_tool_name(std::string_view name) {
  return std::find(kMetaToolNames.begin(), kMetaToolNames.end(), name) != kMetaToolNames.end();
}

std::uint32_t tokens_of(const std::optional<std::string>& text) { return text ? estimate_tokens(*text) : 0; }

// Only an absent text is skipped; a present but empty one still gets its header. That is why
// render_sections tests the plain string `project` for emptiness itself.
void section(std::string& out, std::string_view header, const std::optional<std::string>& text) {
  if (!text) return;
  out += header;
  out += *text;
  out += "\n\n";
}

}  // namespace

std::string render_sections(const RequestContext& c) {
  std::string out;
  if (!c.project.empty()) section(out, "== PROJECT ==\n", c.project);
  section(out, "== THIS SESSION ==\n", c.session);
  section(out, "== WORKSPACE CONTEXT ==\n", c.workspace);
  section(out, "== EARLIER IN THIS CONVERSATION ==\n", c.conversation);
  section(out, "== RULES ==\n", c.rules);
  // Added as it is, so the block must end with its own line break, or the next header would run on
  // from its last line.
  if (c.memory) out += *c.memory;
  section(out, "== SKILLS ==\n", c.skills);
  section(out, "== CAN BE ADDED ==\n", c.can_be_added);
  section(out, "== READY TO CALL ==\n", c.ready);
  out += "== TASK ==\n";
  out += c.task;
  return out;
}

ChatMessage working_state_user_message(std::string_view working_state_text) {
  return user_message("== WORKING STATE ==\n" + std::string(working_state_text));
}

std::uint32_t context_budget_tokens(const HarnessSetup& setup) {
  if (setup.context_budget_override) return *setup.context_budget_override;
  const std::optional<std::uint32_t> window =
      setup.main_model ? setup.main_model->context_window() : std::optional<std::uint32_t>{};
  if (!window) return 6000;
  const std::uint32_t w = *window;
  // The order of the limits matters. A window of 8000 gives 6000, then 4000 from the half; a
  // window of 1500 gives 6000, then 750, then 1024, so the floor wins even over half the window.
  std::uint32_t b = w / 4 > 6000 ? w / 4 : 6000;
  b = std::min(b, w / 2);
  b = std::max<std::uint32_t>(b, 1024);
  return std::min<std::uint32_t>(b, 48000);
}

std::uint32_t message_tokens(const ChatMessage& message) {
  std::uint32_t total = estimate_tokens(message.content);
  // Multiplied in 64 bits and capped before narrowing, so a large number of pictures cannot wrap
  // around to a small estimate.
  const std::uint64_t pictures = 1600ULL * message.pictures.size();
  total = tokens_plus(total,
              static_cast<std::uint32_t>(std::min<std::uint64_t>(pictures, std::numeric_limits<std::uint32_t>::max())));
  total = tokens_plus(total, 4);
  for (const model::ToolCall& call : message.tool_calls) {
    total = tokens_plus(total, estimate_tokens(call.name));
    total = tokens_plus(total, estimate_tokens(print_json(call.arguments)));
    total = tokens_plus(total, 8);
  }
  return total;
}

std::uint32_t tool_def_tokens(const model::ToolDef& tool) {
  return tokens_plus(tokens_plus(estimate_tokens(tool.name), estimate_tokens(tool.description)),
             estimate_tokens(print_json(tool.parameters)));
}

ContextReport measure_request(const RequestMeasure& in) {
  // `context`, `system` and `setup` are read without a test and must be set.
  // `round_result_tokens`, `tools` and `tool_tokens` may be null.
  const RequestContext& c = *in.context;
  ContextReport r;
  r.role = "reason";
  r.step = in.step;
  r.compressed_rounds = in.folded_rounds;
  r.loaded_actions = in.loaded_actions;

  r.instructions = estimate_tokens(in.instructions);
  const std::uint32_t project_field = estimate_tokens(c.project);
  r.project = tokens_plus(tokens_minus(estimate_tokens(in.system->instructions), r.instructions), project_field);
  const std::uint32_t can_be_added = tokens_of(c.can_be_added);
  const std::uint32_t ready = tokens_of(c.ready);
  r.capability_index = tokens_plus(tokens_plus(estimate_tokens(in.system->capabilities), can_be_added), ready);
  r.working_state = message_tokens(working_state_user_message(in.working_state_text));
  r.conversation = tokens_of(c.conversation);
  r.workspace = tokens_of(c.workspace);
  r.rules = tokens_of(c.rules);
  r.skills = tokens_of(c.skills);
  r.memory = tokens_of(c.memory);

  // Holds the section bodies only. The session text, the headers and the blank lines between
  // sections are not subtracted, so they are counted in r.task.
  std::uint32_t sections = 0;
  for (std::uint32_t t :
       {project_field, r.workspace, can_be_added, ready, r.conversation, r.rules, r.skills, r.memory}) {
    sections = tokens_plus(sections, t);
  }
  r.task = tokens_minus(in.context_message_tokens, sections);

  // Results of folded rounds are no longer shown and are skipped. With rounds of 7, 5 and 3 and
  // one folded, 8 remain; a fold count beyond the list adds nothing.
  if (in.round_result_tokens && in.folded_rounds <= in.round_result_tokens->size()) {
    for (std::size_t i = static_cast<std::size_t>(in.folded_rounds); i < in.round_result_tokens->size(); ++i) {
      r.retrieved = tokens_plus(r.retrieved, (*in.round_result_tokens)[i]);
    }
  }
  r.model_output = in.model_output_tokens;
  r.ledger = in.ledger_tokens;

  if (in.tools) {
    // Kept counts are used only when there is one for each tool. Their order is not checked, so
    // the caller must keep it in step with `tools`.
    const bool kept = in.tool_tokens && in.tool_tokens->size() == in.tools->size();
    for (std::size_t i = 0; i < in.tools->size(); ++i) {
      const model::ToolDef& tool = (*in.tools)[i];
      const std::uint32_t t = kept ? (*in.tool_tokens)[i] : tool_def_tokens(tool);
      r.tool_schemas = tokens_plus(r.tool_schemas, t);
      if (!meta_tool_name(tool.name)) r.action_schemas = tokens_plus(r.action_schemas, t);
    }
  }

  r.total = in.total;
  // Estimated on the joined text because each estimate rounds up: 60 and 16 characters give 15 and
  // 4 apart, but 20 together with the blank line.
  const std::uint32_t system_tokens = estimate_tokens(in.system->instructions + "\n\n" + in.system->capabilities);
  std::uint32_t rest = in.total;
  for (std::uint32_t part :
       {system_tokens, r.working_state, in.context_message_tokens, r.ledger, r.retrieved, r.model_output}) {
    rest = tokens_minus(rest, part);
  }
  r.tool_rounds = rest;
  r.budget = context_budget_tokens(*in.setup);
  return r;
}

}  // namespace qiv::runtime::harness
