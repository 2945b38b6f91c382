/*
 * Turns reports, graph pieces and parsed commands into short forms that a test can compare or
 * write by hand. On the input side, task and agent nodes start from complete defaults, are
 * gathered into a graph answer, and go with numbered events to the views under test. On the output
 * side, a report is first written as JSON and then flattened to one string per heading, text,
 * field and table row. A parsed command is named by a visitor, or shown as its refusal. Nothing is
 * shared between calls: each helper builds its result from its arguments alone.
 */
#include "qiv/interact/commands/orchestration_views_test_support.hpp"

#include "qiv/core/record.hpp"

namespace qiv::interact::testing {

namespace cmd = orchestrate::cmd;

// Block types other than heading, text, fields and table add no line, so a test that cares about
// another type has to read the JSON itself.
std::vector<std::string> lines(const Report& report) {
  std::vector<std::string> out;
  // Going through the written form means the tests see what the page gets, including which keys
  // are left out.
  const Json value = rec::write_value(report);
  for (const Json& b : value["blocks"]) {
    const std::string type = b["type"];
    if (type == "heading") out.push_back("# " + b["text"].get<std::string>());
    // A text without a tone key reads as "normal", so an expected line always has a bracketed
    // tone, even where the report leaves it out.
    if (type == "text") out.push_back("[" + b.value("tone", std::string("normal")) + "] " + b["text"].get<std::string>());
    if (type == "fields") {
      for (const Json& f : b["fields"]) {
        // Unlike texts, a field without a tone gets no bracket at all; the same holds for table
        // cells below.
        out.push_back(f["label"].get<std::string>() + "=" + f["value"].get<std::string>() +
                      (f.contains("tone") ? " [" + f["tone"].get<std::string>() + "]" : ""));
      }
    }
    if (type == "table") {
      std::string head = "columns";
      // Each title is preceded by a space even when it is empty, so a table of three untitled,
      // left-aligned columns yields "columns" followed by three spaces.
      for (const Json& c : b["columns"]) head += " " + c["title"].get<std::string>() + (c["align"] == "right" ? ">" : "");
      out.push_back(head);
      for (const Json& r : b["rows"]) {
        std::string row;
        for (const Json& c : r["cells"]) {
          // Each cell ends in a space, which separates it from the next bar or from the arrow.
          // Expected rows without a command therefore need that trailing space.
          row += "| " + c["text"].get<std::string>() + (c.contains("tone") ? " [" + c["tone"].get<std::string>() + "]" : "") + " ";
        }
        if (r.contains("command")) row += "-> " + r["command"].get<std::string>();
        out.push_back(row);
      }
    }
  }
  return out;
}

// The merge is shallow: a key in `more` replaces the whole default value. Passing a usage with two
// token counts therefore drops the default model_calls, tool_calls and steps, and a test that
// shows those must give all five.
Json task_node(std::string id, std::string owner, Json more) {
  Json node = {{"id", "task:" + id},       {"task", id},           {"owner", owner},
               {"objective", "do " + id},   {"origin", {{"by", "external"}}}, {"parent", nullptr},
               {"state", "running"},        {"waiting_on", nullptr}, {"attempts", 1},
               {"max_attempts", 3},         {"elapsed_ms", 0},       {"run_ms", 0},
               {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"model_calls", 0}, {"tool_calls", 0}, {"steps", 0}}},
               {"inputs", Json::array()},   {"outputs", Json::array()}, {"rules", Json::array()},
               {"rules_held_back", 0},      {"brief_tokens", 0},     {"model", "mock:m1"},
               {"result", nullptr},         {"error", nullptr}};
  for (auto& [key, value] : more.items()) node[key] = value;
  return node;
}

// Session, context and profile start as null, the state of an agent that has none of them; a test
// adds the ones it wants shown. As with tasks, a nested value is replaced whole.
Json agent_node(std::string name, Json more) {
  Json node = {{"id", "agent:" + name}, {"name", name},      {"state", "idle"},   {"model", "mock:m1"},
               {"session", nullptr},    {"context", nullptr}, {"profile", nullptr},
               {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}}}, {"tasks_done", 0}};
  for (auto& [key, value] : more.items()) node[key] = value;
  return node;
}

// The list beside the graph gets one empty entry per agent, so a test may fill it by position. The
// agents were copied into the graph, which is why their size can still be read after the graph is
// moved.
GraphAnswer graph_of(Json agents, Json tasks, Json accounts, Json usage) {
  Json graph = {{"project", "p"}, {"at_ms", 1'000}, {"agents", agents}, {"tasks", tasks}, {"edges", Json::array()},
                {"accounts", accounts}, {"usage", usage}, {"schedules", Json::array()}};
  return GraphAnswer{std::move(graph), std::vector<std::optional<std::string>>(agents.size())};
}

std::vector<TaskEvent> events_of(std::vector<std::pair<std::uint64_t, orchestrate::EventKind>> kinds) {
  std::vector<TaskEvent> out;
  std::uint64_t seq = 0;
  for (auto& [at, kind] : kinds) {
    // The number is raised before use, so the first event is 1. The kind is moved out of the list,
    // which is this function's own copy.
    orchestrate::OrchEvent event{.seq = ++seq, .at_ms = at, .project = "p", .kind = std::move(kind)};
    // Each event travels with its written form. An event that cannot be written makes value()
    // throw, so a bad test event fails loudly instead of vanishing from the trace.
    out.push_back({event, orchestrate::write_orch_event(event).value()});
  }
  return out;
}

namespace {

// Visitor over the kinds of command. The template at the end takes each kind that has no overload
// of its own; for the others the exact, non-template overload wins.
struct CommandName {
  std::string operator()(const cmd::SpawnAgent& c) const {
    return "spawn " + c.spec.name + (c.spec.model ? " on " + *c.spec.model : "");
  }
  // Agent names stand without quotes and schedule names with them, so "pause x" and "pause 'x'"
  // tell apart two commands that share a verb.
  std::string operator()(const cmd::SuspendAgent& c) const { return "pause " + c.agent; }
  std::string operator()(const cmd::ResumeAgent& c) const { return "resume " + c.agent; }
  std::string operator()(const cmd::EndAgent& c) const { return "end " + c.agent; }
  std::string operator()(const cmd::MessageAgent& c) const { return "message " + c.agent + " '" + c.text + "'"; }
  std::string operator()(const cmd::SubmitTask& c) const { return "submit " + c.agent + " '" + c.spec.objective + "'"; }
  std::string operator()(const cmd::CancelTask& c) const { return "cancel " + c.task; }
  std::string operator()(const cmd::RetryTask& c) const { return "retry " + c.task; }
  std::string operator()(const cmd::DecideApproval& c) const {
    // The question id is printed when the command names one, so a test can tell an answer to a
    // given question from one that leaves it open.
    return "answer " + c.task + " " + (c.question ? *c.question + " " : "") +
           std::string(runtime::approval_decision_name(c.decision));
  }
  std::string operator()(const cmd::RunSchedule& c) const { return "run '" + c.schedule + "'"; }
  std::string operator()(const cmd::PauseSchedule& c) const { return "pause '" + c.schedule + "'"; }
  std::string operator()(const cmd::ResumeSchedule& c) const { return "resume '" + c.schedule + "'"; }
  std::string operator()(const cmd::Unschedule& c) const { return "stop '" + c.schedule + "'"; }
  std::string operator()(const cmd::AddBoardItem& c) const { return "add '" + c.title + "'"; }
  std::string operator()(const cmd::ChangeBoardItem& c) const {
    // The state is shown by its written name; a change that sets no state prints "?" instead of
    // dereferencing an empty optional.
    return "move " + c.item + " to " + (c.change.state ? rec::write_value(*c.change.state).get<std::string>() : "?");
  }
  std::string operator()(const cmd::GiveBoardItem& c) const { return "give " + c.item + " to " + c.agent; }
  std::string operator()(const cmd::RemoveBoardItem& c) const { return "remove " + c.item; }
  template <typename Other>
  std::string operator()(const Other&) const {
    return "other";
  }
};

}  // namespace

// The refusal is checked first, so the std::get after it cannot meet the wrong alternative and
// throw.
std::string parsed(const ParsedCommand& p) {
  if (const auto* text = std::get_if<std::string>(&p)) return "refused: " + *text;
  return std::visit(CommandName{}, std::get<orchestrate::OrchestrationCommand>(p).kind);
}

orchestrate::WorkItem item(std::string id, orchestrate::WorkState state, std::optional<std::string> owner,
                           std::optional<std::string> blocked, std::string board) {
  orchestrate::WorkItem out;
  out.id = std::move(id);
  out.board = std::move(board);
  // This reads out.id because the parameter `id` has already been moved from.
  out.title = "title of " + out.id;
  out.state = state;
  out.owner = std::move(owner);
  out.blocked = std::move(blocked);
  return out;
}

}  // namespace qiv::interact::testing
