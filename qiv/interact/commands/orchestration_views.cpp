/*
 * Turns the orchestration graph's JSON, schedule records and boards into Report values built from
 * text, fields, headings and tables, and parses what was typed after /agent, /task, /schedules and
 * /board into commands. The views read JSON through a few small lenient readers, so an incomplete
 * graph still gives a report with blanks and zeros in it. A parser runs nothing: it returns either
 * a command for the caller or a string to show, which is usage text or an error. The reply to a
 * command is put into words by command_outcome_view. No function keeps changing state between
 * calls, and several pass around views and references into the caller's data, which must outlive
 * them.
 */
#include "qiv/interact/commands/orchestration_views.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/commands/views.hpp"
#include "qiv/interact/interaction/context_view.hpp"
#include "qiv/interact/interaction/decision_words.hpp"
#include "qiv/interact/interaction/event_line.hpp"
#include "qiv/interact/limits.hpp"
#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/work/work_items.hpp"

namespace qiv::interact {

namespace {

namespace cmd = orchestrate::cmd;
using orchestrate::OrchestrationCommand;

// What the views read of the graph's JSON, which the graph builder writes:
// a missing or mistyped member reads as empty or zero.
std::string member_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike member_text, this keeps an absent or null member apart from an empty string: "" comes
// back as a set optional, so a caller that only tests for presence will still print it.
std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Negative numbers read as zero, and so does a value stored as floating point, even 3.0, because
// only integer JSON numbers are accepted.
std::uint64_t count_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  // Unsigned values are read before the signed path: one above the signed 64-bit maximum would
  // turn negative there and be reported as zero.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// Returns a reference into the object, or to one shared null when there is nothing to find, so the
// object passed in must outlive the result. A missing member and an explicit null look the same to
// callers.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Falls back to a shared empty array, so callers can loop or call empty() without checking the
// type first. The result is a reference with the same lifetime rule as member().
const Json& list(const Json& object, std::string_view key) {
  static const Json empty = Json::array();
  const Json& value = member(object, key);
  return value.is_array() ? value : empty;
}

// Works on anything that carries a "usage" object: a task, an agent or the graph itself. With 1200
// prompt and 300 completion tokens it returns 1500; without usage it returns 0.
std::uint64_t tokens_of(const Json& node) {
  const Json& usage = member(node, "usage");
  return count_of(usage, "prompt_tokens") + count_of(usage, "completion_tokens");
}

// The text is only a view. For a state the lookup tables don't know, it points into the string the
// caller passed, so that string must live as long as the label.
struct Label {
  std::string_view text;
  Tone tone;
};

// A state outside the table is shown under its own name in the normal tone, so a new state stays
// visible before it is added here.
Label task_state_label(std::string_view state) {
  static constexpr std::pair<std::string_view, Tone> kStates[] = {
      {"pending", Tone::warning},   {"queued", Tone::warning}, {"running", Tone::accent},
      {"waiting", Tone::warning},   {"suspended", Tone::warning}, {"done", Tone::success},
      {"failed", Tone::error},      {"cancelled", Tone::muted},
  };
  for (const auto& [name, tone] : kStates) {
    if (name == state) return {name, tone};
  }
  return {state, Tone::normal};
}

// These are the states of the label table other than done, failed and cancelled. An unknown state
// counts as not open, so a new unfinished state has to be added both here and to the table.
bool task_open(std::string_view state) {
  return state == "pending" || state == "queued" || state == "running" || state == "waiting" ||
         state == "suspended";
}

// Same lookup as task_state_label over the agents' own set of states, with the same fallback that
// may view the argument.
Label agent_state_label(std::string_view state) {
  static constexpr std::pair<std::string_view, Tone> kStates[] = {
      {"idle", Tone::normal},      {"running", Tone::accent},    {"waiting", Tone::warning},
      {"suspended", Tone::warning}, {"terminated", Tone::muted},
  };
  for (const auto& [name, tone] : kStates) {
    if (name == state) return {name, tone};
  }
  return {state, Tone::normal};
}

std::string_view session_label(std::string_view state) { return state == "idle" ? "open" : state; }

// The plural is made by adding an "s", so pass only nouns for which that works: 1 gives "1 task",
// 0 gives "0 tasks".
std::string counted(std::uint64_t n, std::string_view noun) {
  return n == 1 ? fmt::format("1 {}", noun) : fmt::format("{} {}s", n, noun);
}

Cell cell(std::string text, Tone tone = Tone::normal) { return Cell{std::move(text), tone}; }

// Appends the task's row and then, depth first, the rows of its children, so each subtree stays
// together under its parent. Every call scans the whole task list for children, which makes the
// cost grow with the square of the number of tasks.
void task_rows(const Json& tasks, const Json& task, std::size_t depth, std::vector<Row>& rows,
               std::set<std::string>& shown) {
  const std::string id = member_text(task, "task");
  // The insert fails for an id that already has a row. This stops the recursion if parent links
  // form a loop and keeps a repeated id from being listed twice.
  if (!shown.insert(id).second) return;
  const std::string state = member_text(task, "state");
  const Label label = task_state_label(state);
  std::string state_text(label.text);
  // The reason for waiting is added only while the task is open, so a leftover "waiting_on" on a
  // finished task is not shown.
  if (const auto waiting = optional_text(task, "waiting_on"); waiting && task_open(state)) {
    state_text = fmt::format("{} ({})", label.text, clip_line(*waiting, kWaitingOnChars));
  }
  Row row;
  // Nesting is shown by two spaces per level in front of the id: a grandchild at depth 2 gets
  // four.
  row.cells = {cell(std::string(2 * depth, ' ') + id),
               cell(member_text(task, "owner"), Tone::accent),
               cell(std::move(state_text), label.tone),
               cell(format_token_count(tokens_of(task))),
               cell(duration_text(static_cast<std::int64_t>(count_of(task, "run_ms"))), Tone::muted),
               cell(clip_line(member_text(task, "objective"), kRowObjectiveChars), Tone::muted)};
  // Built from the bare id, not from the first cell, whose indentation would end up in the
  // command.
  row.command = "/agents " + id;
  rows.push_back(std::move(row));
  for (const Json& child : tasks) {
    // An optional without a value never equals a string, so a task without a parent is not taken
    // for a child even when the id compared with is empty.
    if (optional_text(child, "parent") == id) task_rows(tasks, child, depth + 1, rows, shown);
  }
}

// The doing text comes from the caller because it is not read from the agent's JSON. The programs
// pointer may be null and serves only to turn model ids into labels.
Row agent_row(const Json& agent, const std::optional<std::string>& doing, const std::vector<AgentProgram>* programs) {
  std::string model = model_label(member_text(agent, "model"), programs);
  if (const auto profile = optional_text(agent, "profile")) model += " \u00b7 " + *profile;
  const Json& session = member(agent, "session");
  std::string session_text = "-";
  std::string context = "-";
  if (session.is_object()) {
    // session_label may return a view into the temporary string from member_text. That is valid
    // because the temporary lives until this whole statement ends; storing the label in a variable
    // first would leave it dangling.
    session_text = fmt::format("{} \u00b7 {} turns", session_label(member_text(session, "state")), count_of(session, "turns"));
    // The rotation count is added only when it is not zero.
    if (const auto rotations = count_of(session, "rotations")) session_text += fmt::format(" \u00b7 {} rotated", rotations);
  }
  const Json& use = member(agent, "context");
  // The session's own token figures win once they are above zero. Before that, or without a
  // session, the agent's "context" object supplies tokens and budget, and if that is absent too
  // the cell stays "-".
  if (session.is_object() && count_of(session, "context_tokens") != 0) {
    context = format_token_count(count_of(session, "context_tokens")) + " / " +
              format_token_count(count_of(session, "max_context_tokens"));
  } else if (use.is_object()) {
    context = format_token_count(count_of(use, "tokens")) + " / " + format_token_count(count_of(use, "budget"));
  }
  // The name is kept in a local because the label may view it until the cells are built.
  const std::string state_name = member_text(agent, "state");
  const Label state = agent_state_label(state_name);
  Row row;
  row.cells = {cell(member_text(agent, "name")),
               cell(std::string(state.text), state.tone),
               cell(doing ? clip_line(*doing, kRowObjectiveChars) : std::string()),
               cell(std::move(model), Tone::muted),
               cell(std::move(session_text), Tone::muted),
               cell(std::move(context), Tone::muted),
               cell(format_token_count(tokens_of(agent))),
               cell(std::to_string(count_of(agent, "tasks_done")))};
  return row;
}

// Entries that from_value can't turn into a record are left out, so the result can be shorter than
// the JSON list.
std::vector<orchestrate::ScheduleRecord> graph_schedules(const Json& graph) {
  std::vector<orchestrate::ScheduleRecord> out;
  for (const Json& value : list(graph, "schedules")) {
    if (auto schedule = orchestrate::ScheduleRecord::from_value(value)) out.push_back(std::move(*schedule));
  }
  return out;
}

Column left(std::string title) { return Column{std::move(title), Align::left}; }
Column right(std::string title) { return Column{std::move(title), Align::right}; }

// The first word of a trimmed text and the rest after it, trimmed.
std::pair<std::string_view, std::string_view> verb_and_rest(std::string_view text) {
  const auto words = split_unicode_whitespace(text);
  if (words.empty()) return {{}, {}};
  const std::string_view verb = words.front();
  // The word is a view into the text, so subtracting the two data pointers gives its offset,
  // including any whitespace before it. For "answer t1 once" the verb ends at 0 + 6, and the
  // trimmed rest is "t1 once".
  const std::size_t end = static_cast<std::size_t>(verb.data() - text.data()) + verb.size();
  return {verb, trim_unicode_whitespace(text.substr(end))};
}

OrchestrationCommand command(auto kind) { return OrchestrationCommand{std::move(kind)}; }

}  // namespace

// Only ids starting with "agent:" are looked up, first against each program's own id and then
// against its options; other names are returned unchanged. An id without a label anywhere becomes
// "Unavailable", so the raw id is not shown. A null programs pointer leads to the same answer.
std::string model_label(std::string_view model, const std::vector<AgentProgram>* programs) {
  if (model.empty()) return {};
  if (model.size() < 6 || !model.starts_with("agent:")) return std::string(model);
  if (programs) {
    for (const auto& program : *programs) {
      if (program.id == model) {
        if (program.label) return *program.label;
        // The program matched but has no label. Its options are skipped and the search goes on
        // with the next program.
        continue;
      }
      for (const auto& option : program.options) {
        if (option.id != model) continue;
        if (option.label) return *option.label;
        // Ends only this program's options; later programs may still have a label for the same id.
        break;
      }
    }
  }
  return "Unavailable";
}

// now_ms is the moment the next run times are worded against, so it should belong to the same
// snapshot as the schedules.
block::Table schedules_table(const std::vector<orchestrate::ScheduleRecord>& schedules, std::uint64_t now_ms) {
  block::Table table{{left("schedule"), left("agent"), left("when"), left("next"), right("runs"), left("task")}, {}};
  for (const auto& schedule : schedules) {
    // A known next run time takes precedence over the paused flag; "paused" or "-" appears only
    // when there is none.
    std::string next = schedule.next_ms ? orchestrate::run_time_text(schedule.when, *schedule.next_ms, now_ms)
                                        : std::string(schedule.paused ? "paused" : "-");
    Row row;
    row.cells = {cell(schedule.id), cell(schedule.agent), cell(schedule.says), cell(std::move(next)),
                 cell(std::to_string(schedule.runs)), cell(clip_line(schedule.task.objective, kRowObjectiveChars))};
    table.rows.push_back(std::move(row));
  }
  return table;
}

// Sections follow a fixed order: the task tree, agents, schedules, account capacity, open
// questions and a closing total. Apart from the agents table, a section with nothing to list is
// left out.
Report orchestration_overview(const GraphAnswer& answer, const std::vector<AgentProgram>* programs) {
  const Json& graph = answer.graph;
  const Json& tasks = list(graph, "tasks");
  const Json& agents = list(graph, "agents");
  Report report;
  report.title = "Agents and tasks";
  // This early return comes before report.data is set, so a report without agents and tasks
  // carries only the one line of text.
  if (tasks.empty() && agents.empty()) {
    report.add_text("No agents yet.", Tone::muted);
    return report;
  }
  if (!tasks.empty()) {
    std::vector<Row> rows;
    std::set<std::string> shown;
    for (const Json& task : tasks) {
      // Trees start only from tasks without a parent; the others get their rows through the
      // recursion. The shown set is shared by all the trees, so an id appears once in the whole
      // table.
      if (member(task, "parent").is_null()) task_rows(tasks, task, 0, rows, shown);
    }
    report.add_heading("Tasks");
    report.add_table({left("task"), left("agent"), left("state"), right("tokens"), right("time"), left("objective")},
                     std::move(rows));
  }
  std::vector<Row> agent_rows;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    // The doing texts are matched to agents by position, so both lists must keep the same order.
    // If the list is shorter, the remaining agents get an empty cell.
    const std::optional<std::string> doing = i < answer.doing.size() ? answer.doing[i] : std::nullopt;
    agent_rows.push_back(agent_row(agents[i], doing, programs));
  }
  report.add_heading("Agents");
  report.add_table({left("agent"), left("state"), left("doing"), left("model"), left("session"), left("context"),
                    right("tokens"), right("done")},
                   std::move(agent_rows));
  // The section depends on the raw JSON list, while the table holds only the entries that could be
  // read as records.
  if (const auto schedules = graph_schedules(graph); !list(graph, "schedules").empty()) {
    report.add_heading("Scheduled");
    // The graph's own timestamp serves as the current time, so the wording fits the moment of the
    // snapshot and not that of the display.
    report.blocks.emplace_back(schedules_table(schedules, count_of(graph, "at_ms")));
  }
  if (const Json& accounts = list(graph, "accounts"); !accounts.empty()) {
    std::vector<Row> rows;
    for (const Json& account : accounts) {
      Row row;
      row.cells = {cell(member_text(account, "account")),
                   cell(fmt::format("{} / {}", count_of(account, "in_flight"), count_of(account, "max_concurrent"))),
                   cell(std::to_string(count_of(account, "waiting"))),
                   cell(std::to_string(count_of(account, "started")))};
      rows.push_back(std::move(row));
    }
    report.add_heading("Capacity");
    report.add_table({left("account"), right("in use"), right("waiting"), right("started")}, std::move(rows));
  }
  for (const Json& task : tasks) {
    const Json& question = member(task, "question");
    if (question.is_null()) continue;
    const std::string id = member_text(task, "task");
    // The answer names the question shown, so it cannot answer a newer one
    // the task asked meanwhile.
    const std::string asked = member_text(question, "id");
    // For task t3 with question q7 this prints "/task answer t3 q7 once|session|always|deny", the
    // three-word form parse_task_command accepts. Without a question id it falls back to the
    // two-word form.
    report.add_text(fmt::format("{} waits for your answer. `/task answer {}{} once|session|always|deny`", id, id,
                                asked.empty() ? "" : " " + asked),
                    Tone::muted);
  }
  // The total comes from the graph's own usage member; it is not added up from the task rows.
  report.add_text(fmt::format("{} \u00b7 {} tokens. `/agents <task>` shows one task's trace.",
                              counted(tasks.size(), "task"), format_token_count(tokens_of(graph))),
                  Tone::muted);
  report.data = Data{"orchestration", graph};
  return report;
}

// Shows one task as fields, then its result and a trace of its events. The events are expected
// oldest first, since the first one sets the zero point of the trace.
Report task_detail_view(const Json& graph, std::string_view id, const std::vector<TaskEvent>& events,
                        const std::vector<AgentProgram>* programs) {
  // Points into the graph instead of copying the task, so the graph must stay unchanged while the
  // report is built.
  const Json* found = nullptr;
  for (const Json& task : list(graph, "tasks")) {
    if (member_text(task, "task") == id) {
      found = &task;
      break;
    }
  }
  if (!found) return line_report(fmt::format("no task `{}`", id), Tone::error);
  const Json& task = *found;

  Report report;
  report.title = fmt::format("Task {} \u00b7 {}", id, member_text(task, "owner"));
  const std::string state_name = member_text(task, "state");
  const Label state = task_state_label(state_name);
  report.add_field("state", std::string(state.text), state.tone);
  const Json& origin = member(task, "origin");
  // Only an origin marked "agent" names an agent and its task; a missing origin or another value
  // is put down to the application.
  report.add_field("asked by", member_text(origin, "by") == "agent"
                                   ? fmt::format("{} (task {})", member_text(origin, "agent"), member_text(origin, "task"))
                                   : std::string("the application"));
  report.add_field("objective", clip_line(member_text(task, "objective"), kDetailObjectiveChars));
  report.add_field("model", model_label(member_text(task, "model"), programs));
  report.add_field("brief", fmt::format("{} tokens (all the agent was given)", count_of(task, "brief_tokens")));
  const Json& usage = member(task, "usage");
  report.add_field("usage", fmt::format("{} tokens \u00b7 {} \u00b7 {} \u00b7 {} steps", format_token_count(tokens_of(task)),
                                        counted(count_of(usage, "model_calls"), "model call"),
                                        counted(count_of(usage, "tool_calls"), "tool call"), count_of(usage, "steps")));
  report.add_field("time", fmt::format("{} running \u00b7 {} total",
                                       duration_text(static_cast<std::int64_t>(count_of(task, "run_ms"))),
                                       duration_text(static_cast<std::int64_t>(count_of(task, "elapsed_ms")))));
  // A single attempt is the normal case and gets no field; from the second one on it reads, for
  // example, "2 of 3".
  if (const auto attempts = count_of(task, "attempts"); attempts >= 2) {
    report.add_field("attempts", fmt::format("{} of {}", attempts, count_of(task, "max_attempts")));
  }
  const Json& rules = list(task, "rules");
  const std::uint64_t held_back = count_of(task, "rules_held_back");
  // The field also appears when no rule was listed but some were held back, because that count
  // matters by itself.
  if (!rules.empty() || held_back > 0) {
    std::string texts;
    for (const Json& rule : rules) {
      if (auto ref = rec::read<orchestrate::RuleRef>(rule)) texts += (texts.empty() ? "" : ", ") + ref->text();
    }
    report.add_field("rules", fmt::format("{} ({} held back)", texts, held_back));
  }
  const auto names = [](const Json& refs) {
    std::string out;
    for (const Json& ref : refs) out += (out.empty() ? "" : ", ") + member_text(ref, "name");
    return out;
  };
  if (const Json& inputs = list(task, "inputs"); !inputs.empty()) report.add_field("inputs", names(inputs));
  if (const Json& outputs = list(task, "outputs"); !outputs.empty()) report.add_field("produced", names(outputs));
  if (const auto error = optional_text(task, "error")) report.add_text(*error, Tone::error);
  if (const auto result = optional_text(task, "result")) {
    report.add_heading("Result");
    report.add_text(*result);
  }

  const std::uint64_t base = events.empty() ? 0 : events.front().event.at_ms;
  std::vector<Row> rows;
  Json all = Json::array();
  for (const TaskEvent& e : events) {
    // Every event goes into the report's data, including those skipped below for having no display
    // line, so the data can hold more events than the trace has rows.
    all.push_back(e.json);
    const auto line = orch_event_line(e.event.kind);
    if (!line) continue;
    const std::string type = member_text(e.json, "type");
    std::string agent;
    // Which member holds the agent's name depends on the event type; types without one leave the
    // cell empty.
    if (const auto key = event_agent_member(type)) agent = member_text(e.json, *key);
    // Times are unsigned, so an event stamped before the first one would wrap to a huge offset.
    // With a base of 5000, an event at 6500 shows 1500 ms and one at 4900 shows 0.
    const std::uint64_t offset = e.event.at_ms > base ? e.event.at_ms - base : 0;
    Row row;
    row.cells = {cell("+" + duration_text(static_cast<std::int64_t>(offset)), Tone::muted),
                 cell(std::move(agent), Tone::accent), cell(line->text, line->tone)};
    // Only delegation rows can be followed: their command opens the task named in the event.
    if (type == "delegated") row.command = "/agents " + member_text(e.json, "task");
    rows.push_back(std::move(row));
  }
  if (!rows.empty()) {
    report.add_heading("Trace");
    report.add_table({left(""), left(""), left("")}, std::move(rows));
  }
  report.data = Data{"orchestration_task", Json{{"task", task}, {"events", std::move(all)}}};
  return report;
}

// Gives a line such as "w2 [doing, the person] Count the stock (blocked: no key)". The state word
// comes from the record writer, so it matches the stored form, and the owner "user" stands for the
// person and not for an agent.
std::string work_item_line(const orchestrate::WorkItem& item) {
  std::string out = item.id + " [" + rec::write_value(item.state).get<std::string>();
  if (item.owner) out += ", " + (*item.owner == "user" ? std::string("the person") : *item.owner);
  out += "] " + item.title;
  if (item.blocked) out += " (blocked: " + clip_trimmed(*item.blocked, kBlockedLineChars) + ")";
  return out;
}

std::string board_line(const orchestrate::Board& board) { return board.goal + " \u00b7 " + board.id; }

Report line_report(std::string text, Tone tone) {
  Report report;
  report.add_text(std::move(text), tone);
  return report;
}

Report command_outcome_view(const orchestrate::CommandReply& reply) {
  namespace r = orchestrate::reply;
  // One overload for each kind of reply. std::visit needs a call for every alternative, so a new
  // kind normally fails to compile until it gets its own wording here.
  struct Lines {
    Report operator()(const r::AgentCreated& a) const { return line_report(a.agent.name + " is ready", Tone::success); }
    Report operator()(const r::TaskSubmitted& t) const {
      Report report = line_report("started task " + t.task, Tone::success);
      report.add_text("Follow it with /agents " + t.task, Tone::muted);
      return report;
    }
    Report operator()(const r::RunStarted& s) const { return line_report("started execution " + s.run.id, Tone::success); }
    Report operator()(const r::MessageSent& m) const {
      return line_report(m.into_running ? "sent into " + m.agent + "'s running task" : "kept for " + m.agent + "'s next task",
                         Tone::success);
    }
    Report operator()(const r::BoardItem& b) const { return line_report(work_item_line(b.item), Tone::success); }
    Report operator()(const r::BoardChanged& b) const { return line_report(board_line(b.board), Tone::success); }
    Report operator()(const r::Text& t) const { return line_report(t.text, Tone::success); }
  };
  return std::visit(Lines{}, reply.kind);
}

// The verb is checked before the name, so an unknown verb gets the full usage text and a known
// verb without a name gets a message about that verb.
ParsedCommand parse_agent_command(std::string_view args) {
  const auto words = split_unicode_whitespace(args);
  const std::string_view verb = words.empty() ? std::string_view() : words[0];
  const bool known = verb == "new" || verb == "pause" || verb == "resume" || verb == "end" || verb == "message";
  if (!known) return std::string("usage: /agent new <name> [provider:model] | pause|resume|end <name> | message <name> <text>");
  if (words.size() < 2) return fmt::format("/agent {} needs an agent name", verb);
  const std::string name(words[1]);
  if (verb == "new") {
    orchestrate::AgentSpec spec;
    spec.name = name;
    // The model is optional; without a third word the spec keeps its default. Words after the
    // model are ignored.
    if (words.size() > 2) spec.model = std::string(words[2]);
    return command(cmd::SpawnAgent{std::move(spec)});
  }
  if (verb == "pause") return command(cmd::SuspendAgent{name});
  if (verb == "resume") return command(cmd::ResumeAgent{name});
  if (verb == "end") return command(cmd::EndAgent{name});
  // Only "message" gets this far. The text is put together from the split words, so runs of
  // whitespace and line breaks in it become single spaces.
  std::string text;
  for (std::size_t i = 2; i < words.size(); ++i) text += (text.empty() ? "" : " ") + std::string(words[i]);
  return command(cmd::MessageAgent{name, std::move(text)});
}

// The words answer, cancel and retry are tried first. Other input is read as an agent name
// followed by the objective, which keeps its inner spacing because it is cut from the text and not
// rejoined.
ParsedCommand parse_task_command(std::string_view args) {
  const std::string_view text = trim_unicode_whitespace(args);
  if (text.empty()) {
    return std::string("usage: /task <agent> <objective> | cancel <task> | retry <task> | answer <task> [question] "
                       "once|session|always|deny");
  }
  const auto [first, rest] = verb_and_rest(text);
  if (first == "answer") {
    const auto words = split_unicode_whitespace(rest);
    // The decision is always the last word and the task the first, so the count tells whether a
    // question id stands between them: "t3 once" has none, "t3 q7 once" names q7.
    if (words.size() != 2 && words.size() != 3) {
      return std::string("usage: /task answer <task> [question] once|session|always|deny");
    }
    auto decision = parse_approval_decision(words.back());
    if (!decision) return std::move(decision).error();
    std::optional<std::string> question;
    if (words.size() == 3) question = std::string(words[1]);
    // Without a question id the optional is passed on empty, so the command names the task alone.
    return command(cmd::DecideApproval{std::string(words[0]), *decision, std::move(question)});
  }
  if (first == "cancel" && !rest.empty()) return command(cmd::CancelTask{std::string(rest)});
  if (first == "retry" && !rest.empty()) return command(cmd::RetryTask{std::string(rest)});
  orchestrate::TaskSpec spec;
  spec.objective = std::string(rest);
  return command(cmd::SubmitTask{std::string(first), std::move(spec)});
}

// Everything after the verb is taken as the schedule's name, spaces included. A missing name or an
// unknown verb ends in the usage text.
ParsedCommand parse_schedules_command(std::string_view args) {
  const auto [verb, schedule] = verb_and_rest(trim_unicode_whitespace(args));
  const std::string name(schedule);
  if (!schedule.empty()) {
    if (verb == "run") return command(cmd::RunSchedule{name});
    if (verb == "pause") return command(cmd::PauseSchedule{name});
    if (verb == "resume") return command(cmd::ResumeSchedule{name});
    if (verb == "stop") return command(cmd::Unschedule{name});
  }
  return std::string("usage: /schedules [run|pause|resume|stop <schedule>]");
}

ParsedCommand board_command_parse(std::string_view args) {
  const auto [verb, rest] = verb_and_rest(trim_unicode_whitespace(args));
  const auto words = split_unicode_whitespace(rest);
  // The title is the untouched rest of the line, while the other verbs work on single words and
  // take the first as the item.
  if (verb == "add" && !rest.empty()) return command(cmd::AddBoardItem{std::string(rest), {}});
  if (!words.empty()) {
    const std::string item(words[0]);
    if (verb == "done") {
      // Only the state is set in the change; its other members keep their defaults.
      return command(cmd::ChangeBoardItem{item, orchestrate::WorkChange{.state = orchestrate::WorkState::done}});
    }
    if (verb == "move") {
      // The remaining words are joined so that a column name of several words reaches
      // work_state_parse whole.
      std::string column;
      for (std::size_t i = 1; i < words.size(); ++i) column += (column.empty() ? "" : " ") + std::string(words[i]);
      // A column that can't be parsed returns nothing here and falls through to the usage text at
      // the end.
      if (const auto state = orchestrate::work_state_parse(column); state && words.size() > 1) {
        return command(cmd::ChangeBoardItem{item, orchestrate::WorkChange{.state = *state}});
      }
    }
    if (verb == "give" && words.size() > 1) return command(cmd::GiveBoardItem{item, std::string(words[1])});
    if (verb == "remove") return command(cmd::RemoveBoardItem{item});
  }
  return std::string(
      "usage: /board add <title> | done <item> | move <item> todo|doing|done | give <item> <agent> | remove <item>");
}

// Takes rows whose status is already worded, so unlike schedules_table it needs no current time.
Report schedules_report(const std::vector<orchestrate::ScheduleStatusRow>& schedules) {
  Report report;
  report.title = "Scheduled";
  if (schedules.empty()) {
    report.add_text("Nothing is scheduled. Ask in words: \"every day at 2 AM, recount the stock and send me a summary\".",
                    Tone::muted);
    return report;
  }
  std::vector<Row> rows;
  for (const auto& schedule : schedules) {
    Row row;
    row.cells = {cell(schedule.id), cell(schedule.says), cell(schedule.status), cell(std::to_string(schedule.runs)),
                 cell(clip_line(schedule.objective, kRowObjectiveChars))};
    rows.push_back(std::move(row));
  }
  report.add_table({left("schedule"), left("when"), left("now"), right("runs"), left("task")}, std::move(rows));
  report.add_text("/schedules run|pause|resume|stop <schedule>, or ask in words.", Tone::muted);
  return report;
}

// Items of all boards arrive in one list and are matched to their board by id, then grouped by
// state. Within a group they keep the order of the list.
Report boards_report(const std::vector<orchestrate::Board>& boards, const std::vector<orchestrate::WorkItem>& items) {
  using orchestrate::WorkState;
  Report report;
  report.title = "Boards";
  if (boards.empty()) {
    report.add_text("There are no boards yet. Add an item with /board add <title>, or ask in words.", Tone::muted);
    return report;
  }
  static constexpr std::pair<WorkState, std::string_view> kColumns[] = {
      {WorkState::todo, "To do"}, {WorkState::doing, "In progress"}, {WorkState::done, "Done"}};
  for (const auto& board : boards) {
    report.add_heading(board_line(board));
    // Holds pointers into the caller's items to avoid copies; they stay valid because the list is
    // const and outlives this loop.
    std::vector<const orchestrate::WorkItem*> own;
    for (const auto& item : items) {
      if (item.board == board.id) own.push_back(&item);
    }
    if (own.empty()) {
      report.add_text("Nothing on it yet.", Tone::muted);
      continue;
    }
    for (const auto& [state, column] : kColumns) {
      std::vector<Row> rows;
      std::size_t count = 0;
      for (const auto* item : own) {
        if (item->state != state) continue;
        // Counted before the limit below is applied, so the heading gives the full number of done
        // items even when the table lists only the first kDoneRowsShown of them.
        ++count;
        if (state == WorkState::done && rows.size() >= kDoneRowsShown) continue;
        // No owner shows as "-", and the owner "user" is addressed as "you".
        std::string owner = !item->owner ? "-" : *item->owner == "user" ? "you" : *item->owner;
        std::string title = clip_line(item->title, kBoardTitleChars);
        if (item->blocked) title += "  (blocked: " + clip_line(*item->blocked, kBoardBlockedChars) + ")";
        Row row;
        row.cells = {cell(item->id), cell(std::move(owner)),
                     cell(std::move(title), item->blocked ? Tone::warning : Tone::normal)};
        rows.push_back(std::move(row));
      }
      // A column without items gets neither a heading nor an empty table.
      if (count == 0) continue;
      report.add_heading(fmt::format("{} ({})", column, count));
      report.add_table({left("item"), left("owner"), left("title")}, std::move(rows));
    }
  }
  report.add_text("/board add <title> \u00b7 done <item> \u00b7 move <item> todo|doing|done \u00b7 give <item> <agent> \u00b7 "
                  "remove <item>",
                  Tone::muted);
  return report;
}

}  // namespace qiv::interact
