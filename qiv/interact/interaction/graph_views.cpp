/*
 * Turns orchestrator records into JSON objects, adding keys in the order they are to appear in the
 * output. Missing data takes one of two forms: `or_null` keeps the key with a null, while
 * `put_unless_empty` and the plain `if`s leave the key out. The node builders also take an extras
 * struct for values the record does not supply, such as the session or the elapsed time. The
 * functions read their arguments and share no state, so they can be called in any order.
 */
#include "qiv/interact/interaction/graph_views.hpp"

#include "qiv/core/record.hpp"

namespace qiv::interact {

namespace {

// The value goes through `rec::write_value`, so one helper serves plain strings and numbers as
// well as record types such as the session snapshot.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? rec::write_value(*value) : Json(nullptr);
}

// Drops the key for empty text, so an object's size depends on its data: an agent with no title,
// description, look or step gives 18 keys, and one with all four gives 22.
void put_unless_empty(Json& out, const char* key, const std::string& text) {
  if (!text.empty()) out[key] = text;
}

}  // namespace

Json agent_node(const orchestrate::AgentRecord& agent, const AgentNodeExtras& extras) {
  const orchestrate::AgentSpec& spec = agent.spec;
  Json out = {{"id", "agent:" + agent.name}, {"name", agent.name}};
  put_unless_empty(out, "title", spec.title);
  put_unless_empty(out, "description", spec.description);
  put_unless_empty(out, "look", spec.look);
  out["role"] = spec.role;
  out["parent"] = or_null(spec.parent);
  out["state"] = rec::write_value(agent.state);
  out["current_task"] = or_null(agent.current_task);
  out["running"] = agent.running;
  out["model"] = agent.model;
  out["account"] = agent.account;
  out["session"] = or_null(extras.session);
  // Both branches are spelled as `Json` because the conditional needs one common type. A context
  // of zero tokens still gives an object; null means that no context was passed.
  out["context"] = extras.context ? Json{{"tokens", extras.context->tokens}, {"budget", extras.context->budget}}
                                  : Json(nullptr);
  out["usage"] = rec::write_value(agent.usage);
  out["tasks_done"] = agent.tasks_done;
  out["tasks_failed"] = agent.tasks_failed;
  out["delegates_to"] = spec.delegates_to;
  out["tools"] = spec.tools;
  out["profile"] = or_null(spec.profile_name);
  // Writes the number of entries, not the entries; the cast gives the count a fixed width whatever
  // `size_t` is.
  out["inbox"] = static_cast<std::uint64_t>(agent.inbox.size());
  if (extras.step) {
    out["step"] = {{"task", extras.step->task}, {"action", extras.step->action}, {"since_ms", extras.step->since_ms}};
  }
  return out;
}

Json task_node(const orchestrate::TaskRecord& task, const TaskNodeExtras& extras) {
  Json out = {{"id", "task:" + task.id},
              {"task", task.id},
              {"owner", task.owner},
              {"objective", task.objective},
              {"thread", or_null(task.thread)}};
  // With no images the key is left out rather than written as an empty array, and of each image
  // just its path reaches the node.
  if (!task.images.empty()) {
    Json images = Json::array();
    for (const auto& image : task.images) images.push_back(image.path);
    out["images"] = std::move(images);
  }
  if (task.continues) out["continues"] = *task.continues;
  out["origin"] = rec::write_value(task.origin);
  if (task.schedule) out["schedule"] = *task.schedule;
  out["parent"] = or_null(task.parent);
  out["children"] = task.children;
  out["after"] = task.after;
  out["state"] = rec::write_value(task.state);
  out["waiting_on"] = or_null(task.waiting_on);
  // `waiting_for` and `elapsed_ms` come from the caller's extras, while the similar `waiting_on`
  // and `run_ms` are read from the record.
  out["waiting_for"] = extras.waiting_for;
  out["attempts"] = task.attempts;
  out["max_attempts"] = task.max_attempts;
  out["elapsed_ms"] = extras.elapsed_ms;
  out["run_ms"] = task.run_ms;
  out["usage"] = rec::write_value(task.usage);
  out["budget"] = rec::write_value(task.budget);
  out["tool_calls"] = rec::write_value(task.tool_calls);
  out["inputs"] = rec::write_value(task.inputs);
  out["outputs"] = rec::write_value(task.outputs);
  out["rules"] = rec::write_value(task.rules);
  out["rules_held_back"] = task.rules_held_back;
  out["brief_tokens"] = task.brief_tokens;
  out["model"] = task.model;
  out["result"] = or_null(task.result);
  out["error"] = or_null(task.error);
  out["created_ms"] = task.created_ms;
  out["started_ms"] = or_null(task.started_ms);
  out["finished_ms"] = or_null(task.finished_ms);
  // Added after the fixed keys, so a question, when there is one, is the last key.
  if (task.question) out["question"] = rec::write_value(*task.question);
  return out;
}

// Uses the bare name with no "agent:" prefix, so a contact's name is not a node id as an edge's
// ends hold it.
Json agent_contact(const orchestrate::AgentRecord& agent) {
  Json out = {{"name", agent.name}};
  put_unless_empty(out, "title", agent.spec.title);
  put_unless_empty(out, "description", agent.spec.description);
  out["role"] = agent.spec.role;
  out["state"] = rec::write_value(agent.state);
  out["created_ms"] = agent.created_ms;
  out["updated_ms"] = agent.updated_ms;
  return out;
}

Json run_summary_view(const orchestrate::RunSummary& run) {
  return Json{{"id", run.id},
              {"work", run.work},
              {"conversation", run.conversation},
              {"revision", run.revision},
              {"origin", rec::write_value(run.origin)},
              {"phase", rec::write_value(run.phase)},
              {"error", or_null(run.error)},
              {"created_ms", run.created_ms},
              {"updated_ms", run.updated_ms}};
}

}  // namespace qiv::interact
