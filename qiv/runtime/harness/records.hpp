// The records a running turn builds itself, shared by the turn loops and the
// step helpers of the harness (namespace qiv::runtime::harness):
//
//   - the conversation messages a model call sends (the model layer's
//     ChatMessage), made through user_message and tool_result_message so the
//     tool-message invariants always hold;
//   - research notes (Note) that the harness stores in a project;
//   - json_string_field, the lenient reader of a meta-tool's text arguments;
//   - ModelRole, the role of one model call, which also picks its client;
//   - EventSink, how a turn hands its HarnessEvents to whoever watches it.
//
//   ChatMessage ask = user_message("Check the file you wrote.");
//   ChatMessage answer = tool_result_message(call, "ok");   // role tool
//   Note note = Note::make(NoteKind::finding, answer_text, Author::agent);
//   note.cites_invocations = turn_invocation_ids;            // then store it
//   std::string kind = json_string_field(call.arguments, "kind");  // "" if absent
//
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/note.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/model/client.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::runtime::harness {

// ---- Conversation messages ----

using ChatMessage = model::ChatMessage;
using ChatRole = model::ChatRole;
using Call = model::ToolCall;

// A user message holding `text` (possibly empty): the harness's own prompts
// to the model within a turn (reminders, corrections).
ChatMessage user_message(std::string text);

// The tool message answering `call`: tool_call_id and name copied from the
// call (an empty id stays an empty, present id), content `text`. Every
// result, refusal and failure text a step gives back to the model goes
// through it.
ChatMessage tool_result_message(const Call& call, std::string text);

// A call of a turn that did not do its work, and why, in a sentence that
// names it: "`notes.write` was refused: the action contains an unapproved
// input".
struct UndoneCall {
  std::string why;
};

// ---- Research notes ----

// The note record is the core's (qiv/core/records/note.hpp); the store keeps
// notes (store_note_put).
using qiv::Author;
using qiv::Note;
using qiv::NoteKind;
using qiv::note_kind_name;

// ---- Text arguments of meta-tool calls ----

// The text of member `key` when `object` is an object whose member is a JSON
// string; "" otherwise (not an object, absent, null, number, list, ...).
std::string json_string_field(const Json& object, std::string_view key);

// ---- Model roles ----

// Roles 0 to 4 are served by the turn's fast client, 5 to 7 by its strong
// one.
enum class ModelRole : std::uint8_t { classify, plan, summarize, select, extract, reason, synthesize, critic };

// "classify", "plan", "summarize", "select", "extract", "reason",
// "synthesize", "critic".
std::string_view model_role_name(ModelRole role);
bool model_role_uses_strong_client(ModelRole role);

// ---- Events ----

// Receives every event of a turn, by value, in order. General-conversation
// turns hand them to the host, agent-task turns to the orchestrator,
// automation runs drop them. Called on the turn's own thread (and, for the
// runs of a tool batch, never concurrently: the batch reports in order).
using EventSink = std::function<void(HarnessEvent)>;

}  // namespace qiv::runtime::harness
