/*
 * Turns the JSON results of the agents tools into the short text and ids that a model reads.
 * agent_tool_result_text chooses the form by the exact action name: task results go through
 * task_result_brief, one by one or as a list, both schedule actions share schedule_text, and the
 * rest are put together in place. Fields are read leniently, so a missing one leaves a gap in the
 * sentence instead of failing. The presenter wraps the same function for the turn harness.
 */
#include "qiv/orchestrate/agent_tools/result_texts.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "qiv/core/ids.hpp"
#include "qiv/core/json_lookup.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/harness/turn_handlers.hpp"

namespace qiv::orchestrate {

namespace {

using runtime::harness::Summary;

// Counted in characters, not bytes; the clipping and the note that tells of it both use this
// value.
constexpr std::size_t kResultChars = 2400;
constexpr std::size_t kObjectiveChars = 120;

// Only a JSON true counts: the text "true" reads as false, like a missing key.
bool flag_of(const Json& result, std::string_view key) {
  if (!result.is_object()) return false;
  auto it = result.find(key);
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into `result` and must not outlive it. Null means no array at all, which
// callers can tell from an empty one.
const Json* array_of(const Json& result, std::string_view key) {
  if (!result.is_object()) return nullptr;
  auto it = result.find(key);
  return it != result.end() && it->is_array() ? &*it : nullptr;
}

// "stopped" wins over "paused" when both flags are set, and the next run is named only for a
// schedule that is still going.
Summary schedule_text(const Json& result) {
  const bool stopped = flag_of(result, "stopped");
  const std::string_view status = stopped ? "stopped" : flag_of(result, "paused") ? "paused" : "scheduled";
  const std::string schedule = json_text_or_empty(result, "schedule");
  std::string text = std::string(status) + " " + schedule + ": " + json_text_or_empty(result, "agent") + " runs \"" +
                     clip_trimmed(json_text_or_empty(result, "objective"), kObjectiveChars) + "\" " +
                     json_text_or_empty(result, "when");
  if (const auto next = json_text_or_empty(result, "next"); !next.empty() && status == "scheduled") {
    text += ", next " + next;
  }
  if (const auto run = json_text_or_empty(result, "run"); !run.empty()) text += "; started run " + run;
  return Summary{std::move(text), {schedule}};
}

}  // namespace

Summary task_result_brief(const Json& result, std::string_view clip_path) {
  Summary out;
  const std::string task = json_text_or_empty(result, "task");
  out.text = json_text_or_empty(result, "agent") + " " + json_text_or_empty(result, "state") + " task " + task;
  if (const auto error = json_text_or_empty(result, "error"); !error.empty()) out.text += " (error: " + error + ")";
  if (const auto taken_up = json_text_or_empty(result, "taken_up"); !taken_up.empty()) {
    out.text += " (" + taken_up + ")";
  }
  if (const auto full = json_text_or_empty(result, "result"); !full.empty()) {
    // Trimmed before it is counted, so white space at the ends neither shows nor uses up the
    // limit. The view points into `full`, which lives to the end of this block.
    const std::string_view trimmed = trim_unicode_whitespace(full);
    out.text += ": " + clip_chars(trimmed, kResultChars);
    // Exactly 2400 characters get no note; 2401 read "clipped: 2400 of 2401".
    if (const auto length = utf8::char_count(trimmed); length > kResultChars) {
      out.text += "\n  (clipped: " + std::to_string(kResultChars) + " of " + std::to_string(length) +
                  " characters; get_evidence on this invocation with path \"" + std::string(clip_path) +
                  "\" reads all of it)";
    }
  }
  out.identifiers.push_back(task);
  if (const Json* artifacts = array_of(result, "artifacts")) {
    for (const auto& artifact : *artifacts) {
      const std::string id = json_text_or_empty(artifact, "id");
      // The text shows the shortened id, while the identifiers keep the whole one.
      out.text += "\n  produced art:" + id_short12(id) + " " + json_text_or_empty(artifact, "name");
      out.identifiers.push_back(id);
    }
  }
  return out;
}

namespace {

// One brief per task of the list under `key`, each on its own line; in an
// automation's form a task's files are its "files".
Summary task_list_briefs(const Json& result, std::string_view key) {
  Summary out;
  const Json* tasks = array_of(result, key);
  for (std::size_t i = 0; tasks && i < tasks->size(); ++i) {
    // A copy, because the next step may add "artifacts" to it and `result` is const.
    Json task = (*tasks)[i];
    if (task.is_object() && !task.contains("artifacts") && task.contains("files")) task["artifacts"] = task["files"];
    // The path names the task's place in the list: the second one under "results" gives
    // "results.1.result".
    auto one = task_result_brief(task, std::string(key) + "." + std::to_string(i) + ".result");
    out.text += (i == 0 ? "" : "\n") + one.text;
    std::ranges::move(one.identifiers, std::back_inserter(out.identifiers));
  }
  return out;
}

}  // namespace

std::optional<Summary> agent_tool_result_text(std::string_view action, const Json& result) {
  // An automation's delegations answer with their tasks under "results".
  if ((action == "agents.wait" || action == "agents.delegate") && array_of(result, "results")) {
    return task_list_briefs(result, "results");
  }
  if (action == "agents.wait") return task_list_briefs(result, "tasks");
  if (action == "agents.delegate") return task_result_brief(result, "result");
  if (action == "agents.start") {
    return Summary{
        "started independent turn " + json_text_or_empty(result, "task") + " for " +
            json_text_or_empty(result, "agent") + "; " +
            (flag_of(result, "comes_back") ? "its result comes back to this chat when it finishes, do not wait"
                                           : "do not wait"),
        {}};
  }
  if (action == "agents.create") {
    return Summary{"created agent " + json_text_or_empty(result, "agent") + ": " + json_text_or_empty(result, "role"),
                   {}};
  }
  if (action == "agents.message") {
    return Summary{"message to " + json_text_or_empty(result, "to") + " " + json_text_or_empty(result, "delivered"),
                   {}};
  }
  if (action == "agents.schedule" || action == "agents.unschedule") return schedule_text(result);
  // No value means the action is not one of these tools, unlike the empty text of a wait without
  // tasks.
  return std::nullopt;
}

std::shared_ptr<const runtime::harness::TurnHandler> agent_tool_result_presenter() {
  // Built once, on the first call; later calls share the pointer.
  static const auto presenter = runtime::harness::turn_handler_of(&agent_tool_result_text);
  return presenter;
}

}  // namespace qiv::orchestrate
