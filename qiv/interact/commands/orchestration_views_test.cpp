// The orchestration reports over graphs, events and records the tests write
// by hand, read as the page receives them, and the argument grammar of the
// orchestration commands.
#include "qiv/interact/commands/orchestration_views.hpp"

#include <gtest/gtest.h>

#include "qiv/core/record.hpp"

namespace qiv::interact {
namespace {

namespace cmd = orchestrate::cmd;
namespace ev = orchestrate::ev;

// The report as lines: headings "# ", texts "[tone] ", fields "label=value",
// table rows "| cell | cell" with their command after " -> ".
std::vector<std::string> lines(const Report& report) {
  std::vector<std::string> out;
  const Json value = rec::write_value(report);
  for (const Json& b : value["blocks"]) {
    const std::string type = b["type"];
    if (type == "heading") out.push_back("# " + b["text"].get<std::string>());
    if (type == "text") out.push_back("[" + b.value("tone", std::string("normal")) + "] " + b["text"].get<std::string>());
    if (type == "fields") {
      for (const Json& f : b["fields"]) {
        out.push_back(f["label"].get<std::string>() + "=" + f["value"].get<std::string>() +
                      (f.contains("tone") ? " [" + f["tone"].get<std::string>() + "]" : ""));
      }
    }
    if (type == "table") {
      std::string head = "columns";
      for (const Json& c : b["columns"]) head += " " + c["title"].get<std::string>() + (c["align"] == "right" ? ">" : "");
      out.push_back(head);
      for (const Json& r : b["rows"]) {
        std::string row;
        for (const Json& c : r["cells"]) {
          row += "| " + c["text"].get<std::string>() + (c.contains("tone") ? " [" + c["tone"].get<std::string>() + "]" : "") + " ";
        }
        if (r.contains("command")) row += "-> " + r["command"].get<std::string>();
        out.push_back(row);
      }
    }
  }
  return out;
}

Json task_node(std::string id, std::string owner, Json more = Json::object()) {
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

Json agent_node(std::string name, Json more = Json::object()) {
  Json node = {{"id", "agent:" + name}, {"name", name},      {"state", "idle"},   {"model", "mock:m1"},
               {"session", nullptr},    {"context", nullptr}, {"profile", nullptr},
               {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}}}, {"tasks_done", 0}};
  for (auto& [key, value] : more.items()) node[key] = value;
  return node;
}

GraphAnswer graph_of(Json agents, Json tasks, Json accounts = Json::array(), Json usage = Json::object()) {
  Json graph = {{"project", "p"}, {"at_ms", 1'000}, {"agents", agents}, {"tasks", tasks}, {"edges", Json::array()},
                {"accounts", accounts}, {"usage", usage}, {"schedules", Json::array()}};
  return GraphAnswer{std::move(graph), std::vector<std::optional<std::string>>(agents.size())};
}

TEST(OrchestrationOverview, NothingAtAllIsOneMutedLineWithoutData) {
  const Report report = orchestration_overview(graph_of(Json::array(), Json::array()), nullptr);
  EXPECT_EQ(print_json(rec::write_value(Reply{report, std::nullopt})),
            R"({"report":{"title":"Agents and tasks","blocks":[{"type":"text","text":"No agents yet.","tone":"muted"}]}})");
}

TEST(OrchestrationOverview, TasksAreATreeWithTheirStatesTimesAndQuestions) {
  const Json tasks = Json::array({
      task_node("t-1", "lead", {{"run_ms", 999}, {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 300}}}}),
      task_node("t-2", "writer",
                {{"parent", "t-1"}, {"state", "waiting"}, {"run_ms", 1500}, {"waiting_on", std::string(45, 'w')},
                 {"question", {{"id", "q"}, {"request", {}}, {"asked_ms", 1}}}}),
      task_node("t-3", "writer", {{"parent", "t-2"}, {"state", "done"}, {"waiting_on", "left over"}}),
      task_node("t-4", "writer", {{"parent", "t-gone"}}),
  });
  const Json agents = Json::array({
      agent_node("lead", {{"state", "running"},
                          {"session", {{"state", "idle"}, {"turns", 3}, {"rotations", 1}, {"context_tokens", 0},
                                       {"max_context_tokens", 8000}}},
                          {"context", {{"tokens", 900}, {"budget", 8000}}},
                          {"profile", "coordinator"},
                          {"usage", {{"prompt_tokens", 1500}, {"completion_tokens", 500}}},
                          {"tasks_done", 2}}),
      agent_node("writer", {{"model", "agent:coder"}, {"session", {{"state", "busy"}, {"turns", 1}, {"rotations", 0},
                                                                   {"context_tokens", 1234}, {"max_context_tokens", 20000}}}}),
  });
  const Json accounts = Json::array({{{"account", "mock"}, {"max_concurrent", 4}, {"in_flight", 1}, {"waiting", 2},
                                      {"started", 7}, {"cooling_ms", 0}}});
  GraphAnswer graph = graph_of(agents, tasks, accounts, {{"prompt_tokens", 12'000}, {"completion_tokens", 400}});
  graph.doing = {std::string("Waiting for your answer: files.write"), std::nullopt};
  const Report report = orchestration_overview(graph, nullptr);
  EXPECT_EQ(lines(report), (std::vector<std::string>{
                               "# Tasks",
                               "columns task agent state tokens> time> objective",
                               "| t-1 | lead [accent] | running [accent] | 1.5k | 999ms [muted] | do t-1 [muted] -> /agents t-1",
                               "|   t-2 | writer [accent] | waiting (" + std::string(39, 'w') +
                                   "\u2026) [warning] | 0 | 1.5s [muted] | do t-2 [muted] -> /agents t-2",
                               "|     t-3 | writer [accent] | done [success] | 0 | 0ms [muted] | do t-3 [muted] -> /agents t-3",
                               "# Agents",
                               "columns agent state doing model session context tokens> done>",
                               "| lead | running [accent] | Waiting for your answer: files.write | mock:m1 \u00b7 coordinator [muted] "
                               "| open \u00b7 3 turns \u00b7 1 rotated [muted] | 900 / 8.0k [muted] | 2.0k | 2 ",
                               "| writer | idle |  | Unavailable [muted] | busy \u00b7 1 turns [muted] | 1.2k / 20k [muted] | 0 | 0 ",
                               "# Capacity",
                               "columns account in use> waiting> started>",
                               "| mock | 1 / 4 | 2 | 7 ",
                               "[muted] t-2 waits for your answer. `/task answer t-2 once|session|always|deny`",
                               "[muted] 4 tasks \u00b7 12k tokens. `/agents <task>` shows one task's trace.",
                           }));
  ASSERT_TRUE(report.data);
  EXPECT_EQ(report.data->view, "orchestration");
  EXPECT_EQ(report.data->value, graph.graph);
}

TEST(OrchestrationOverview, AgentsWithoutTasksCountNoTasksAndOneTaskIsSingular) {
  const Report none = orchestration_overview(graph_of(Json::array({agent_node("a")}), Json::array()), nullptr);
  EXPECT_EQ(lines(none).front(), "# Agents");
  EXPECT_EQ(lines(none).back(), "[muted] 0 tasks \u00b7 0 tokens. `/agents <task>` shows one task's trace.");
  const Report one =
      orchestration_overview(graph_of(Json::array({agent_node("a")}), Json::array({task_node("t-1", "a")})), nullptr);
  EXPECT_EQ(lines(one).back(), "[muted] 1 task \u00b7 0 tokens. `/agents <task>` shows one task's trace.");
}

TEST(ModelLabel, AgentProgramsAreNamedByTheirListOrUnavailable) {
  const std::vector<AgentProgram> programs = {
      {"agent:bare", std::nullopt, {{"agent:x", std::nullopt}}},
      {"agent:coder", std::string("Coder"), {{"agent:coder:fast", std::string("Coder (fast)")}}},
  };
  const struct {
    std::string_view model;
    const std::vector<AgentProgram>* list;
    std::string label;
  } cases[] = {
      {"", &programs, ""},
      {"mock:m1", &programs, "mock:m1"},
      {"agent", &programs, "agent"},
      {"agent:", &programs, "Unavailable"},
      {"agent:coder", &programs, "Coder"},
      {"agent:coder:fast", &programs, "Coder (fast)"},
      {"agent:bare", &programs, "Unavailable"},
      {"agent:x", &programs, "Unavailable"},
      {"agent:coder", nullptr, "Unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_label(c.model, c.list), c.label) << c.model;
}

std::vector<TaskEvent> events_of(std::vector<std::pair<std::uint64_t, orchestrate::EventKind>> kinds) {
  std::vector<TaskEvent> out;
  std::uint64_t seq = 0;
  for (auto& [at, kind] : kinds) {
    orchestrate::OrchEvent event{.seq = ++seq, .at_ms = at, .project = "p", .kind = std::move(kind)};
    out.push_back({event, orchestrate::write_orch_event(event).value()});
  }
  return out;
}

TEST(TaskDetail, FieldsTraceAndDataOfOneTask) {
  const Json node = task_node(
      "t-2", "writer",
      {{"origin", {{"by", "agent"}, {"agent", "lead"}, {"task", "t-1"}}},
       {"objective", std::string(301, 'o')},
       {"attempts", 2},
       {"run_ms", 999},
       {"elapsed_ms", 1500},
       {"brief_tokens", 420},
       {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 100}, {"model_calls", 1}, {"tool_calls", 0}, {"steps", 3}}},
       {"rules", Json::array({{{"set", "house"}, {"version", 2}, {"id", "r1"}}, {{"set", "house"}, {"version", 2}, {"id", "r2"}}})},
       {"inputs", Json::array({{{"id", "a1"}, {"name", "brief.md"}, {"kind", "file"}}})},
       {"outputs", Json::array({{{"id", "a2"}, {"name", "notes.md"}, {"kind", "file"}}, {{"id", "a3"}, {"name", "x.csv"}, {"kind", "file"}}})},
       {"error", "the model gave up"},
       {"result", "half done"}});
  const auto events = events_of({
      {10'000, ev::TaskCreated{"t-2", "writer", {}, std::nullopt, "write", {}}},
      {10'500, ev::AgentState{"writer", orchestrate::AgentState::running}},
      {12'345, ev::Delegated{"lead", "t-2", "helper", "t-9"}},
  });
  const Json graph = graph_of(Json::array(), Json::array({node})).graph;
  const Report report = task_detail_view(graph, "t-2", events, nullptr);
  ASSERT_TRUE(report.title);
  EXPECT_EQ(*report.title, "Task t-2 \u00b7 writer");
  EXPECT_EQ(lines(report), (std::vector<std::string>{
                               "state=running [accent]",
                               "asked by=lead (task t-1)",
                               "objective=" + std::string(299, 'o') + "\u2026",
                               "model=mock:m1",
                               "brief=420 tokens (all the agent was given)",
                               "usage=1.0k tokens \u00b7 1 model call \u00b7 0 tool calls \u00b7 3 steps",
                               "time=999ms running \u00b7 1.5s total",
                               "attempts=2 of 3",
                               "rules=house@2:r1, house@2:r2 (0 held back)",
                               "inputs=brief.md",
                               "produced=notes.md, x.csv",
                               "[error] the model gave up",
                               "# Result",
                               "[normal] half done",
                               "# Trace",
                               "columns   ",
                               "| +0ms [muted] | writer [accent] | created: write ",
                               "| +2.3s [muted] | lead [accent] | delegated t-9 to helper [accent] -> /agents t-9",
                           }));
  ASSERT_TRUE(report.data);
  EXPECT_EQ(report.data->view, "orchestration_task");
  EXPECT_EQ(report.data->value["task"], node);
  ASSERT_EQ(report.data->value["events"].size(), 3u);  // the agent_state event has no row but is kept
  EXPECT_EQ(report.data->value["events"][1]["type"], "agent_state");
}

TEST(TaskDetail, FirstAttemptsExternalAsksHeldBackRulesAndUnknownIds) {
  const Json node = task_node("t-1", "w", {{"objective", std::string(300, 'o')}, {"rules_held_back", 2}});
  const Json graph = graph_of(Json::array(), Json::array({node})).graph;
  const auto shown = lines(task_detail_view(graph, "t-1", {}, nullptr));
  EXPECT_EQ(shown[1], "asked by=the application");
  EXPECT_EQ(shown[2], "objective=" + std::string(300, 'o'));
  EXPECT_EQ(std::ranges::count_if(shown, [](const auto& l) { return l.starts_with("attempts="); }), 0);
  EXPECT_NE(std::ranges::find(shown, "rules= (2 held back)"), shown.end());
  EXPECT_EQ(std::ranges::find(shown, "# Trace"), shown.end());

  for (const std::string_view id : {"t-x", "T-1"}) {
    const Report missing = task_detail_view(graph, id, {}, nullptr);
    EXPECT_EQ(print_json(rec::write_value(missing)),
              R"({"blocks":[{"type":"text","text":"no task `)" + std::string(id) + R"(`","tone":"error"}]})");
  }
}

struct CommandName {
  std::string operator()(const cmd::SpawnAgent& c) const {
    return "spawn " + c.spec.name + (c.spec.model ? " on " + *c.spec.model : "");
  }
  std::string operator()(const cmd::SuspendAgent& c) const { return "pause " + c.agent; }
  std::string operator()(const cmd::ResumeAgent& c) const { return "resume " + c.agent; }
  std::string operator()(const cmd::EndAgent& c) const { return "end " + c.agent; }
  std::string operator()(const cmd::MessageAgent& c) const { return "message " + c.agent + " '" + c.text + "'"; }
  std::string operator()(const cmd::SubmitTask& c) const { return "submit " + c.agent + " '" + c.spec.objective + "'"; }
  std::string operator()(const cmd::CancelTask& c) const { return "cancel " + c.task; }
  std::string operator()(const cmd::RetryTask& c) const { return "retry " + c.task; }
  std::string operator()(const cmd::DecideApproval& c) const {
    return "answer " + c.task + " " + std::string(runtime::approval_decision_name(c.decision));
  }
  std::string operator()(const cmd::RunSchedule& c) const { return "run '" + c.schedule + "'"; }
  std::string operator()(const cmd::PauseSchedule& c) const { return "pause '" + c.schedule + "'"; }
  std::string operator()(const cmd::ResumeSchedule& c) const { return "resume '" + c.schedule + "'"; }
  std::string operator()(const cmd::Unschedule& c) const { return "stop '" + c.schedule + "'"; }
  std::string operator()(const cmd::AddBoardItem& c) const { return "add '" + c.title + "'"; }
  std::string operator()(const cmd::ChangeBoardItem& c) const {
    return "move " + c.item + " to " + (c.change.state ? rec::write_value(*c.change.state).get<std::string>() : "?");
  }
  std::string operator()(const cmd::GiveBoardItem& c) const { return "give " + c.item + " to " + c.agent; }
  std::string operator()(const cmd::RemoveBoardItem& c) const { return "remove " + c.item; }
  template <typename Other>
  std::string operator()(const Other&) const {
    return "other";
  }
};

std::string parsed(const ParsedCommand& p) {
  if (const auto* text = std::get_if<std::string>(&p)) return "refused: " + *text;
  return std::visit(CommandName{}, std::get<orchestrate::OrchestrationCommand>(p).kind);
}

TEST(OrchestrationGrammar, EachArgumentTextGivesItsCommandOrItsRefusal) {
  const std::string agent_usage =
      "refused: usage: /agent new <name> [provider:model] | pause|resume|end <name> | message <name> <text>";
  const std::string task_usage =
      "refused: usage: /task <agent> <objective> | cancel <task> | retry <task> | answer <task> once|session|always|deny";
  const std::string answer_usage = "refused: usage: /task answer <task> once|session|always|deny";
  const std::string schedules_usage = "refused: usage: /schedules [run|pause|resume|stop <schedule>]";
  const std::string board_usage =
      "refused: usage: /board add <title> | done <item> | move <item> todo|doing|done | give <item> <agent> | remove <item>";
  const struct {
    ParsedCommand (*parse)(std::string_view);
    std::string_view args;
    std::string expected;
  } cases[] = {
      {parse_agent_command, "", agent_usage},
      {parse_agent_command, "make writer", agent_usage},
      {parse_agent_command, "New writer", agent_usage},
      {parse_agent_command, "new", "refused: /agent new needs an agent name"},
      {parse_agent_command, "end", "refused: /agent end needs an agent name"},
      {parse_agent_command, "new writer mock:m1 extra", "spawn writer on mock:m1"},
      {parse_agent_command, "new writer", "spawn writer"},
      {parse_agent_command, "pause writer now", "pause writer"},
      {parse_agent_command, "resume writer", "resume writer"},
      {parse_agent_command, "end writer", "end writer"},
      {parse_agent_command, "message writer", "message writer ''"},
      {parse_agent_command, "message writer  look   here ", "message writer 'look here'"},
      {parse_task_command, "   ", task_usage},
      {parse_task_command, "writer draft the release notes", "submit writer 'draft the release notes'"},
      {parse_task_command, "writer", "submit writer ''"},
      {parse_task_command, "cancel", "submit cancel ''"},
      {parse_task_command, "retry", "submit retry ''"},
      {parse_task_command, "cancel t-1", "cancel t-1"},
      {parse_task_command, "retry  t-1 ", "retry t-1"},
      {parse_task_command, "answer t-1 yes", "answer t-1 allow_once"},
      {parse_task_command, "answer t-1 once", "answer t-1 allow_once"},
      {parse_task_command, "answer t-1 allow", "answer t-1 allow_once"},
      {parse_task_command, "answer t-1 session", "answer t-1 allow_session"},
      {parse_task_command, "answer t-1 always", "answer t-1 allow_always"},
      {parse_task_command, "answer t-1 no", "answer t-1 deny"},
      {parse_task_command, "answer t-1 deny", "answer t-1 deny"},
      {parse_task_command, "answer t-1 Yes", "refused: `Yes`: answer once, session, always or deny"},
      {parse_task_command, "answer t-1", answer_usage},
      {parse_task_command, "answer t-1 yes please", answer_usage},
      {parse_schedules_command, "pause  weekly  report  ", "pause 'weekly  report'"},
      {parse_schedules_command, "run daily", "run 'daily'"},
      {parse_schedules_command, "resume daily", "resume 'daily'"},
      {parse_schedules_command, "stop daily", "stop 'daily'"},
      {parse_schedules_command, "Pause daily", schedules_usage},
      {parse_schedules_command, "list", schedules_usage},
      {parse_schedules_command, "pause", schedules_usage},
      {board_command_parse, "add", board_usage},
      {board_command_parse, "add  write   the plan ", "add 'write   the plan'"},
      {board_command_parse, "done w-1 really", "move w-1 to done"},
      {board_command_parse, "move w-1 In-Progress", "move w-1 to doing"},
      {board_command_parse, "move w-1 in_progress", "move w-1 to doing"},
      {board_command_parse, "move w-1 to do", "move w-1 to todo"},
      {board_command_parse, "move w-1 later", board_usage},
      {board_command_parse, "move w-1", board_usage},
      {board_command_parse, "give w-1", board_usage},
      {board_command_parse, "give w-1 writer now", "give w-1 to writer"},
      {board_command_parse, "remove w-1", "remove w-1"},
      {board_command_parse, "Remove w-1", board_usage},
      {board_command_parse, "done", board_usage},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.parse(c.args)), c.expected) << c.args;
}

orchestrate::WorkItem item(std::string id, orchestrate::WorkState state, std::optional<std::string> owner = {},
                           std::optional<std::string> blocked = {}, std::string board = "b-1") {
  orchestrate::WorkItem out;
  out.id = std::move(id);
  out.board = std::move(board);
  out.title = "title of " + out.id;
  out.state = state;
  out.owner = std::move(owner);
  out.blocked = std::move(blocked);
  return out;
}

TEST(CommandOutcome, EachOutcomeHasItsLines) {
  namespace r = orchestrate::reply;
  orchestrate::AgentRecord writer;
  writer.name = "writer";
  orchestrate::Board board;
  board.id = "b-1";
  board.goal = "Ship it";
  orchestrate::Run run;
  run.id = "run-1";
  const auto blocked = item("w-1", orchestrate::WorkState::doing, "user", "  " + std::string(121, 'x') + " ");
  const struct {
    orchestrate::CommandReply reply;
    std::vector<std::string> lines;
  } cases[] = {
      {{r::AgentCreated{writer}}, {"[success] writer is ready"}},
      {{r::TaskSubmitted{"t-1"}}, {"[success] started task t-1", "[muted] Follow it with /agents t-1"}},
      {{r::RunStarted{run}}, {"[success] started execution run-1"}},
      {{r::MessageSent{"writer", true}}, {"[success] sent into writer's running task"}},
      {{r::MessageSent{"writer", false}}, {"[success] kept for writer's next task"}},
      {{r::BoardItem{blocked}},
       {"[success] w-1 [doing, the person] title of w-1 (blocked: " + std::string(120, 'x') + "\u2026)"}},
      {{r::BoardItem{item("w-2", orchestrate::WorkState::todo)}}, {"[success] w-2 [todo] title of w-2"}},
      {{r::BoardChanged{board}}, {"[success] Ship it \u00b7 b-1"}},
      {{r::Text{"writer paused"}}, {"[success] writer paused"}},
  };
  for (const auto& c : cases) {
    const Report report = command_outcome_view(c.reply);
    EXPECT_EQ(lines(report), c.lines);
    EXPECT_FALSE(report.title);
    EXPECT_FALSE(report.data);
  }
}

TEST(BoardsReport, ColumnsCountsOwnersAndBlockedItems) {
  EXPECT_EQ(lines(boards_report({}, {})),
            (std::vector<std::string>{
                "[muted] There are no boards yet. Add an item with /board add <title>, or ask in words."}));
  orchestrate::Board one;
  one.id = "b-1";
  one.goal = "Ship it";
  orchestrate::Board two;
  two.id = "b-2";
  two.goal = "Empty";
  std::vector<orchestrate::WorkItem> items;
  items.push_back(item("w-1", orchestrate::WorkState::todo, "user"));
  items.push_back(item("w-2", orchestrate::WorkState::doing, "writer", "waits for\nthe numbers"));
  items.back().title = std::string(100, 't');
  for (int i = 0; i < 12; ++i) items.push_back(item("d-" + std::to_string(i), orchestrate::WorkState::done));
  items.push_back(item("w-9", orchestrate::WorkState::todo, {}, {}, "b-other"));
  const auto shown = lines(boards_report({one, two}, items));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "# Ship it \u00b7 b-1",
                       "# To do (1)",
                       "columns item owner title",
                       "| w-1 | you | title of w-1 ",
                       "# In progress (1)",
                       "columns item owner title",
                       "| w-2 | writer | " + std::string(69, 't') + "\u2026  (blocked: waits for the numbers) [warning] ",
                       "# Done (12)",
                       "columns item owner title",
                       "| d-0 | - | title of d-0 ",
                       "| d-1 | - | title of d-1 ",
                       "| d-2 | - | title of d-2 ",
                       "| d-3 | - | title of d-3 ",
                       "| d-4 | - | title of d-4 ",
                       "# Empty \u00b7 b-2",
                       "[muted] Nothing on it yet.",
                       "[muted] /board add <title> \u00b7 done <item> \u00b7 move <item> todo|doing|done \u00b7 give <item> "
                       "<agent> \u00b7 remove <item>",
                   }));
}

TEST(SchedulesReport, RowsOrTheLineThatNothingIsScheduled) {
  EXPECT_EQ(lines(schedules_report({})),
            (std::vector<std::string>{"[muted] Nothing is scheduled. Ask in words: \"every day at 2 AM, recount the "
                                      "stock and send me a summary\"."}));
  orchestrate::ScheduleStatusRow row;
  row.id = "s-1";
  row.says = "every day at 09:00";
  row.status = "paused";
  row.runs = 4;
  row.objective = std::string(100, 'o');
  EXPECT_EQ(lines(schedules_report({row})),
            (std::vector<std::string>{"columns schedule when now runs> task",
                                      "| s-1 | every day at 09:00 | paused | 4 | " + std::string(59, 'o') + "\u2026 ",
                                      "[muted] /schedules run|pause|resume|stop <schedule>, or ask in words."}));
}

TEST(SchedulesTable, NextRunPausedOrNone) {
  orchestrate::When when;
  when.every_minutes = 60;
  when.tz = "UTC";
  auto make = [&](std::string id, std::optional<std::uint64_t> next, bool paused) {
    auto s = orchestrate::ScheduleRecord::create("p", "writer", {}, when, 0);
    s.id = std::move(id);
    s.next_ms = next;
    s.paused = paused;
    s.says = "every hour";
    s.task.objective = "line one\nline two";
    return s;
  };
  const block::Table table = schedules_table({make("s-1", std::nullopt, true), make("s-2", std::nullopt, false)}, 0);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0].cells[3].text, "paused");
  EXPECT_EQ(table.rows[1].cells[3].text, "-");
  EXPECT_EQ(table.rows[1].cells[5].text, "line one line two");
  EXPECT_EQ(table.columns[4].align, Align::right);
}

}  // namespace
}  // namespace qiv::interact
