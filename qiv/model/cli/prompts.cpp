/*
 * Builds the texts sent to a command-line tool that acts as the model. The system prompt sets the
 * rules for answering and lists the host's tools; the conversation then goes out either as one
 * full transcript or, when it is kept, as an update block and the new messages. Both forms share
 * the same message blocks and the same closing line. The prompt names tags that the other
 * functions write, so a tag has to be changed in both places.
 */
#include "qiv/model/cli/prompts.hpp"

#include "qiv/core/text.hpp"

namespace qiv::model::cli {

// A namespace-scope const has internal linkage by default. The extern declaration in the header is
// what makes this one visible to other source files.
const std::string_view kHostToolsRepairText =
    "Your last answer gave up because calling host tools directly failed. Host tools are never called directly. "
    "Answer again: to use a tool, return action \"call_tools\" with the call in tool_calls.";

namespace {

// Claude answers through a StructuredOutput call. The stream reader stops passing on text once any
// other tool begins, so the intro insists on this one.
constexpr std::string_view kClaudeIntro =
    "You are the model behind a host application's agent. Your only tool is StructuredOutput: answer every turn with "
    "exactly one StructuredOutput call and nothing else. The host owns the tools listed below and runs them for you. "
    "They are not tools of yours; to use one, name it in the tool_calls field of your StructuredOutput call. Every "
    "tool listed is available now; no loading step is needed.\n\n";

// Codex gives its answer as message text that is parsed as JSON, so this intro speaks of a
// structured answer and names no tool for it.
constexpr std::string_view kCodexIntro =
    "You are the model behind a host application's agent. The host owns the tools listed below and runs them. You "
    "have no tools of your own and must not try to run anything yourself. The host tools are not tools you can call "
    "directly: calling one by name fails. You use them only by putting them in tool_calls of your structured answer. "
    "Every tool listed below is available now; no loading step is needed for it. Your read-only sandbox is only for "
    "you, so you start nothing yourself: the host tools write files, run commands and change things on the person's "
    "computer, so never tell the person you are read-only. Never call exec or any other function of your own to "
    "reach a host tool: it fails there.\n\n";

// Ends the transcript, the new messages and the repair request alike.
constexpr std::string_view kContinueLine = "Continue as the assistant with one action.\n";

}  // namespace

// The parts come in a fixed order: intro, answer rules, the note on kept conversations, tools,
// then the application's instructions. The tool picks the intro, the heading and the form of the
// entries.
std::string cli_system_prompt(CliTool tool, std::string_view instructions, const std::vector<ToolDef>& tools,
                              bool kept_conversation) {
  const bool claude = tool == CliTool::claude;
  std::string out(claude ? kClaudeIntro : kCodexIntro);
  out += "Answer every turn with exactly one action:\n- \"call_tools\": put one or more calls in tool_calls (name, and "
         "arguments as ";
  out += claude ? "a JSON object" : "a JSON object, as the reply schema shapes it";
  // The <tool_result> named here is the tag that `cli_message_block` writes for tool messages.
  out += "). text may hold a short note. The host runs the calls and sends the results back.\n- \"reply\": your answer "
         "to the person goes in text, in Markdown. tool_calls must be empty.\n\nEarlier results appear in the "
         "transcript as <tool_result>. Never repeat a call whose result you already have.\n";
  // Explains the two tags that `cli_new_messages` and `cli_host_update` write. A conversation sent
  // whole each time has neither, so the note is left out there.
  if (kept_conversation) {
    out += "\nThis conversation continues over several requests. Each later request carries only what is new, in "
           "<new_messages>. A <host_update> replaces the tool list or the application's instructions it names.\n";
  }
  // With no tools the model is told to use "reply", since "call_tools" would have nothing to name.
  if (tools.empty()) {
    out += "\nNo host tools are available in this turn. Use \"reply\".\n";
  } else {
    out += claude ? "\n# Host tools (use them only inside StructuredOutput.tool_calls)\n" : "\n# Host tools\n";
    for (const auto& def : tools) out += cli_tool_entry(tool, def);
  }
  const std::string_view trimmed = trim_unicode_whitespace(instructions);
  // Blank instructions leave out the heading as well.
  if (!trimmed.empty()) {
    out += "\n# Instructions from the application\n\n";
    out += trimmed;
    out += "\n";
  }
  return out;
}

std::string cli_tool_entry(CliTool tool, const ToolDef& def) {
  std::string_view description = trim_unicode_whitespace(def.description);
  const std::string parameters = print_json(def.parameters);
  // The Claude entry puts its own full stop after the description, so trailing ones are removed
  // first: "Reads a file." and "Reads a file" both end in one. The Codex entry has the description
  // on its own line and keeps it as it is.
  if (tool == CliTool::claude) {
    while (description.ends_with('.')) description.remove_suffix(1);
    return "- `" + def.name + "`: " + std::string(description) + ". Arguments: " + parameters + "\n";
  }
  return "\n## " + def.name + "\n" + std::string(description) + "\nParameters (JSON Schema): " + parameters + "\n";
}

std::string cli_message_block(const ChatMessage& m) {
  switch (m.role) {
    case ChatRole::system:
      return "<system>\n" + m.content + "\n</system>\n";
    case ChatRole::user:
      return "<user>\n" + m.content + "\n</user>\n";
    case ChatRole::assistant: {
      std::string out = "<assistant>\n";
      const std::string_view text = trim_unicode_whitespace(m.content);
      // A turn that only calls tools has no text, and this avoids an empty line before the calls.
      if (!text.empty()) {
        out += text;
        out += "\n";
      }
      for (const auto& call : m.tool_calls) {
        // The id written here lets the model match a call to the <tool_result> that carries the
        // same id.
        out += "<tool_call id=\"" + call.id + "\" name=\"" + call.name + "\">" + print_json(call.arguments) +
               "</tool_call>\n";
      }
      return out + "</assistant>\n";
    }
    case ChatRole::tool:
      // A missing id or name becomes an empty attribute. Pictures cannot go into the text, so a
      // note stands in for them; `message_pictures` collects the pictures themselves.
      return "<tool_result id=\"" + m.tool_call_id.value_or("") + "\" name=\"" + m.name.value_or("") + "\">\n" +
             m.content + (m.pictures.empty() ? "" : "\n(its picture is attached to this message)") +
             "\n</tool_result>\n";
  }
  // Reached only for a role that no case names; without it the function would end without a value.
  return {};
}

std::string cli_transcript(Messages messages) {
  std::string out = "<transcript>\n";
  for (const auto& m : messages) out += cli_message_block(m);
  return out + "</transcript>\n" + std::string(kContinueLine);
}

// Returns an empty string when neither the tools nor the instructions changed, so callers can put
// it in front of the messages unconditionally.
std::string cli_host_update(CliTool tool, const ConversationDelta& delta) {
  std::string out;
  if (delta.tool_names || !delta.tools.empty()) {
    out += "<host_update>\n";
    if (delta.tool_names) {
      // No list means the set of tools is unchanged, while an empty list means that none are left,
      // which the model has to be told.
      if (delta.tool_names->empty()) {
        out += "No host tools are available now. Use \"reply\".\n";
      } else {
        out += "Host tools available now: ";
        for (std::size_t i = 0; i < delta.tool_names->size(); ++i) out += (i ? ", " : "") + (*delta.tool_names)[i];
        out += ".\n";
      }
    }
    // The names above cover every tool available now; full entries follow only for new or changed
    // definitions.
    for (const auto& def : delta.tools) out += cli_tool_entry(tool, def);
    out += "</host_update>\n";
  }
  // Instructions that became blank still produce a block, so the earlier ones are replaced by
  // nothing.
  if (delta.instructions) {
    out += "<host_update>\nThe application's instructions changed. These replace the earlier ones:\n\n";
    out += trim_unicode_whitespace(*delta.instructions);
    out += "\n</host_update>\n";
  }
  return out;
}

// The update goes before the messages, so the model reads the current tools and instructions
// first.
std::string cli_new_messages(CliTool tool, const ConversationDelta& delta) {
  std::string out = cli_host_update(tool, delta) + "<new_messages>\n";
  for (const auto& m : delta.messages) out += cli_message_block(m);
  return out + "</new_messages>\n" + std::string(kContinueLine);
}

std::vector<MessagePicture> message_pictures(Messages messages) {
  std::vector<MessagePicture> pictures;
  for (const auto& m : messages) pictures.insert(pictures.end(), m.pictures.begin(), m.pictures.end());
  return pictures;
}

// One unmeasured run makes the whole sum unmeasured, because its counts are part of the total.
Usage usage_sum(const Usage& a, const Usage& b) {
  return Usage{.prompt_tokens = a.prompt_tokens + b.prompt_tokens,
               .completion_tokens = a.completion_tokens + b.completion_tokens,
               .measured = a.measured && b.measured,
               .cached_tokens = a.cached_tokens + b.cached_tokens,
               .cache_write_tokens = a.cache_write_tokens + b.cache_write_tokens};
}

// Has the same form as `cli_new_messages` with a single user message and no host update, so the
// model reads it as the next request of the conversation.
std::string cli_repair_continuation() {
  return "<new_messages>\n<user>\n" + std::string(kHostToolsRepairText) + "\n</user>\n</new_messages>\n" +
         std::string(kContinueLine);
}

}  // namespace qiv::model::cli
