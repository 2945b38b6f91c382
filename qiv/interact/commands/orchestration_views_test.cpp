// The orchestration overview and one task's detail over graphs and events
// the tests write by hand, read as the page receives them.
#include "qiv/interact/commands/orchestration_views.hpp"

#include <gtest/gtest.h>

#include "qiv/core/record.hpp"
#include "qiv/interact/commands/orchestration_views_test_support.hpp"

namespace qiv::interact {
namespace {

namespace orchestration_views_ev = orchestrate::ev;
using testing::agent_node;
using testing::events_of;
using testing::graph_of;
using testing::lines;
using testing::task_node;

// The whole reply is compared as printed text, so the test also pins what must be absent: no data,
// no effect, no table headings and no closing line of counts.
TEST(OrchestrationOverview, NothingAtAllIsOneMutedLineWithoutData) {
  const Report report = orchestration_overview(graph_of(Json::array(), Json::array()), nullptr);
  EXPECT_EQ(print_json(rec::write_value(Reply{report, std::nullopt})),
            R"({"report":{"title":"Agents and tasks","blocks":[{"type":"text","text":"No agents yet.","tone":"muted"}]}})");
}

// Three linked tasks give three depths of indentation: t-1 is the root, t-2 its child and t-3 the
// child of t-2. The parent of t-4 is no task of this graph, so the expected table has no row for
// it, while the closing line still counts 4 tasks.
TEST(OrchestrationOverview, TasksAreATreeWithTheirStatesTimesAndQuestions) {
  // t-1 spends 1200 + 300 tokens, shown as 1.5k. The 45 characters that t-2 waits on are cut to 39
  // and an ellipsis, 40 in all. t-3 is done, so its leftover waiting_on text must not appear
  // beside its state. Run times stay in milliseconds up to 999 and turn to seconds above, as 1500
  // becomes 1.5s.
  const Json tasks = Json::array({
      task_node("t-1", "lead", {{"run_ms", 999}, {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 300}}}}),
      task_node("t-2", "writer",
                {{"parent", "t-1"}, {"state", "waiting"}, {"run_ms", 1500}, {"waiting_on", std::string(45, 'w')},
                 {"question", {{"id", "q"}, {"request", {}}, {"asked_ms", 1}}}}),
      task_node("t-3", "writer", {{"parent", "t-2"}, {"state", "done"}, {"waiting_on", "left over"}}),
      task_node("t-4", "writer", {{"parent", "t-gone"}}),
  });
  // The two agents take different routes to the context column. The lead has a context of its own,
  // shown as 900 / 8.0k although its session counts 0 tokens; the writer has none, so the
  // session's 1234 of 20000 is shown. An idle session reads "open", and rotations are named for
  // the lead, which has one, but not for the writer with zero.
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
  // The closing line takes its total from the graph's own usage, 12'000 + 400 shown as 12k, and
  // not from a sum over the agents or tasks listed above it.
  GraphAnswer graph = graph_of(agents, tasks, accounts, {{"prompt_tokens", 12'000}, {"completion_tokens", 400}});
  // The entries match the agents by position: the first belongs to the lead, and the empty second
  // one leaves the writer's cell blank.
  graph.doing = {std::string("Waiting for your answer: files.write"), std::nullopt};
  const Report report = orchestration_overview(graph, nullptr);
  // In this line form ">" after a column title marks right alignment, and a row that has no
  // command ends in the space after its last cell.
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
                               "[muted] t-2 waits for your answer. `/task answer t-2 q once|session|always|deny`",
                               "[muted] 4 tasks \u00b7 12k tokens. `/agents <task>` shows one task's trace.",
                           }));
  // An ASSERT is needed here, because the next lines dereference the data and must not run without
  // it.
  ASSERT_TRUE(report.data);
  EXPECT_EQ(report.data->view, "orchestration");
  // The data is compared with the whole graph, so it keeps what the tables cut or leave out, such
  // as the full waiting text and t-4.
  EXPECT_EQ(report.data->value, graph.graph);
}

// Without tasks the task table and its heading are gone, so the agents come first. The graph's
// usage is an empty object here, which must count as 0 tokens.
TEST(OrchestrationOverview, AgentsWithoutTasksCountNoTasksAndOneTaskIsSingular) {
  const Report none = orchestration_overview(graph_of(Json::array({agent_node("a")}), Json::array()), nullptr);
  EXPECT_EQ(lines(none).front(), "# Agents");
  EXPECT_EQ(lines(none).back(), "[muted] 0 tasks \u00b7 0 tokens. `/agents <task>` shows one task's trace.");
  // The same agent with one task pins the singular form of the closing line.
  const Report one =
      orchestration_overview(graph_of(Json::array({agent_node("a")}), Json::array({task_node("t-1", "a")})), nullptr);
  EXPECT_EQ(lines(one).back(), "[muted] 1 task \u00b7 0 tokens. `/agents <task>` shows one task's trace.");
}

// The prefix "agent:" with its colon decides: "agent" alone passes through unchanged, while
// "agent:" with nothing after it is looked up and not found. Programs and their options are both
// searched, and an entry found without a label, such as agent:bare or the option agent:x, reads
// the same as one that is not listed.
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

// One task with nearly every optional part filled in, so that the order of the rows is pinned as
// well: fields first, then the error, the result and the trace.
TEST(TaskDetail, FieldsTraceAndDataOfOneTask) {
  // The objective is one character over the limit: of 301 characters 299 remain and the ellipsis
  // makes 300. The 900 + 100 tokens show as 1.0k, and one model call is written in the singular.
  // The attempts row reads 2 of 3 because the node helper sets max_attempts to 3.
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
  // Trace times count from the first event, so 12'345 - 10'000 = 2'345 ms shows as +2.3s. The
  // delegation's row links to the new task t-9 and not to t-2, whose trace this is.
  const auto events = events_of({
      {10'000, orchestration_views_ev::TaskCreated{"t-2", "writer", {}, std::nullopt, "write", {}}},
      {10'500, orchestration_views_ev::AgentState{"writer", orchestrate::AgentState::running}},
      {12'345, orchestration_views_ev::Delegated{"lead", "t-2", "helper", "t-9"}},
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
  // Comparing with the node itself shows that the data carries the objective at its full 301
  // characters, although the field shows it cut.
  EXPECT_EQ(report.data->value["task"], node);
  ASSERT_EQ(report.data->value["events"].size(), 3u);  // the agent_state event has no row but is kept
  EXPECT_EQ(report.data->value["events"][1]["type"], "agent_state");
}

// The counterparts of the previous test: an objective of exactly 300 characters stays whole, a
// first attempt gets no attempts row, and no events means no trace heading. The rules row must
// still appear with an empty list when rules were held back.
TEST(TaskDetail, FirstAttemptsExternalAsksHeldBackRulesAndUnknownIds) {
  const Json node = task_node("t-1", "w", {{"objective", std::string(300, 'o')}, {"rules_held_back", 2}});
  const Json graph = graph_of(Json::array(), Json::array({node})).graph;
  const auto shown = lines(task_detail_view(graph, "t-1", {}, nullptr));
  EXPECT_EQ(shown[1], "asked by=the application");
  EXPECT_EQ(shown[2], "objective=" + std::string(300, 'o'));
  EXPECT_EQ(std::ranges::count_if(shown, [](const auto& l) { return l.starts_with("attempts="); }), 0);
  EXPECT_NE(std::ranges::find(shown, "rules= (2 held back)"), shown.end());
  EXPECT_EQ(std::ranges::find(shown, "# Trace"), shown.end());

  // "T-1" differs from the stored id in case alone, so the lookup must be exact. The printed
  // report has neither title nor data, just the error line.
  for (const std::string_view id : {"t-x", "T-1"}) {
    const Report missing = task_detail_view(graph, id, {}, nullptr);
    EXPECT_EQ(print_json(rec::write_value(missing)),
              R"({"blocks":[{"type":"text","text":"no task `)" + std::string(id) + R"(`","tone":"error"}]})");
  }
}

}  // namespace
}  // namespace qiv::interact
