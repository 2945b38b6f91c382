// The session commands on a real engine over a temporary store and the mock
// model, their answers read as the page receives them.
#include <gtest/gtest.h>

#include <limits>

#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/commands/session_commands_test_support.hpp"
#include "qiv/interact/commands/views.hpp"
#include "qiv/runtime/models/models_test_support.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/research.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/store/test_support.hpp"

namespace qiv::interact {
namespace {

namespace ev = runtime::event;

using testing::SessionCommandsTest;

// The alias with an argument must answer exactly as the plain name does. The count of commands is
// pinned, so adding or removing a built-in command means changing it here.
TEST_F(SessionCommandsTest, HelpListsEveryCommandWithItsRowCommandAndTheKeys) {
  engine_->set_key_bindings({{"Enter", "send"}, {"Esc", "stop the turn"}});
  const Json help = reply("?", "anything");
  EXPECT_EQ(help, reply("help"));
  const Json& data = help["report"]["data"];
  EXPECT_EQ(data["view"], "commands");
  ASSERT_EQ(data["value"].size(), 27u);
  EXPECT_EQ(print_json(data["value"][0]),
            R"({"name":"help","summary":"Show commands and keys","usage":"","aliases":["?"],"group":"Session"})");
  const Json& blocks = help["report"]["blocks"];
  // Four blocks are two pairs of heading and table: the Session group, then the keys.
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0]["text"], "Session");
  EXPECT_EQ(print_json(blocks[1]["rows"][0]),
            R"({"cells":[{"text":"/help","tone":"accent"},{"text":"Show commands and keys","tone":"muted"}],"command":"/help"})");
  // A command's usage text is joined to its name in the first cell.
  EXPECT_EQ(blocks[1]["rows"][3]["cells"][0]["text"], "/resume [session]");
  EXPECT_EQ(blocks[2]["text"], "Keys");
  // A key's row has no "command", unlike the command rows above, because there is nothing to run
  // for it.
  EXPECT_EQ(print_json(blocks[3]["rows"][1]),
            R"({"cells":[{"text":"Esc","tone":"accent"},{"text":"stop the turn","tone":"muted"}]})");
}

// The extra command is appended last, yet its group has to come out ahead of Session, so the order
// of the blocks does not follow the order of the list.
TEST_F(SessionCommandsTest, HelpPutsOtherGroupsBeforeSession) {
  class Extra final : public ChatCommand {
   public:
    std::string name() const override { return "deploy"; }
    std::string summary() const override { return "Ship it"; }
    std::string group() const override { return "Ops"; }
    std::expected<Reply, std::string> run(Interaction&, std::string_view, std::stop_token) const override { return Reply{}; }
  };
  std::vector<SharedCommand> list = builtin_session_commands();
  list.push_back(std::make_shared<Extra>());
  const Json help = rec::write_value(help_view(list, {}, std::string("Welcome")));
  const Json& blocks = help["blocks"];
  // The opening text takes the first place and moves each later block down by one: heading and
  // table of Ops, then the heading of Session.
  EXPECT_EQ(blocks[0]["text"], "Welcome");
  EXPECT_EQ(blocks[1]["text"], "Ops");
  EXPECT_EQ(blocks[2]["rows"].size(), 1u);
  EXPECT_EQ(blocks[3]["text"], "Session");
}

TEST_F(SessionCommandsTest, StatusNamesTheNextRequestBeforeTheFirstTurnAndTheLastAfterIt) {
  class Empty final : public StatusSection {
   public:
    std::vector<std::pair<std::string, std::string>> rows(const sdk::AgentRuntime&, const Project&) const override {
      return {};
    }
  };
  // No turn has run yet, so there is no last request and the context field has to come from the
  // preview.
  const Json before = reply("status");
  EXPECT_EQ(before["report"]["title"], "QIV");
  const std::string shown = fields(before);
  EXPECT_NE(shown.find("context=1.5k / 12k (next request)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("allowed=nothing pre-approved\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("detail=normal (/debug for details)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("session=" + engine_->session().id.substr(0, 8) + " \u00b7 0 turns\n"), std::string::npos);
  EXPECT_EQ(before["report"]["data"]["view"], "summary");
  EXPECT_EQ(before["report"]["blocks"].size(), 1u);  // no section heading

  // The last request is written straight into the engine, which spares the test a turn. Its two
  // numbers lie on either side of the short form: 999 stays as it is, while 10'500 shows as 10k,
  // without the decimal that smaller thousands have.
  runtime::ContextReport last;
  last.total = 999;
  last.budget = 10'500;
  engine_->last_request() = last;
  engine_->set_debug(true);
  const std::string after = fields(reply("status"));
  EXPECT_NE(after.find("context=999 / 10k (last request)\n"), std::string::npos) << after;
  EXPECT_NE(after.find("detail=debug view on\n"), std::string::npos) << after;

  // The last request has to be cleared first; while there is one, /status does not ask for a
  // preview and the error would never be met.
  engine_->last_request().reset();
  preview_error_ = "the model is gone";
  EXPECT_EQ(line("status"), "error the model is gone");
}

// An unset budget has two faces: null in the data, so the page can tell it from a number, and a
// sentence in the fields that says how the model decides it.
TEST_F(SessionCommandsTest, ConfigWithoutABudgetSettingFollowsTheModel) {
  const Json config = reply("config");
  EXPECT_EQ(config["report"]["title"], "Config");
  EXPECT_TRUE(config["report"]["data"]["value"]["context_budget"].is_null());
  const std::string shown = fields(config);
  EXPECT_NE(shown.find("context budget=by model: a quarter of its window, 6000 to 48000 tokens per request\n"),
            std::string::npos)
      << shown;
  // The numbers are those of the new session's carry policy, in the order of the format text:
  // turns, request characters, newest answer, older answers, gists.
  EXPECT_NE(shown.find("carry-over=last 3 turns (requests clipped to 300 chars, answers to 4000 for the newest and "
                       "2000 for older ones, line breaks kept), 8 gists\n"),
            std::string::npos)
      << shown;
}

// A session without turns counts as measured, since nothing in it was estimated. The context, the
// cost and the cached input are left out and not shown as zero.
TEST_F(SessionCommandsTest, UsageOfANewSessionAndOfEstimatedTurns) {
  const Json none = reply("usage");
  EXPECT_EQ(none["report"]["title"], "Usage \u00b7 this session");
  const Json& value = none["report"]["data"]["value"];
  EXPECT_TRUE(value["measured"].get<bool>());
  EXPECT_FALSE(value.contains("context"));
  EXPECT_FALSE(value.contains("cost"));
  EXPECT_EQ(fields(none).find("cached input"), std::string::npos);
  EXPECT_NE(fields(none).find("tokens=0 (0 in / 0 out)\n"), std::string::npos) << fields(none);
  EXPECT_NE(fields(none).find("time=0ms\n"), std::string::npos);

  // The false flag marks the model call's counts as an estimate, which puts "~" before each token
  // number: 1'200 in and 300 out give ~1.5k. The duplicate counts as a repeat avoided and not as a
  // second tool call.
  add_turn({{1, ev::Step{1}}, model_call(1'200, 300, false), {20, ev::ToolCall{"c1", "files.read", Json::object()}},
            {30, ev::Duplicate{"files.read", "earlier"}}});
  runtime::ContextReport last;
  last.total = 1'200;
  last.budget = 8'000;
  engine_->last_request() = last;
  const Json estimated = reply("usage");
  const std::string shown = fields(estimated);
  EXPECT_NE(shown.find("tokens=~1.5k (~1.2k in / ~300 out)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("tool calls=1 (1 repeats avoided)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("context=1.2k / 8.0k\n"), std::string::npos) << shown;
  // The data holds the context as a pair, the total first and then the budget.
  EXPECT_EQ(print_json(estimated["report"]["data"]["value"]["context"]), "[1200,8000]");
  EXPECT_EQ(estimated["report"]["blocks"].back()["text"],
            "~ some numbers are estimates (the provider did not report usage)");
}

// After a switch the chat's turns run on the client the switch installed:
// /usage names it, as /status does, not the model the chat started on.
TEST_F(SessionCommandsTest, UsageNamesTheModelTheChatSwitchedTo) {
  // The label is read from the engine instead of being written out, so the test does not depend on
  // which model the fixture starts with.
  const std::string first = engine_->runtime().model()->label();
  EXPECT_EQ(reply("usage")["report"]["data"]["value"]["model"], first + " (single tier)");
  add_turn({{1, ev::Step{1}}, model_call(100, 20, true)});

  // What a switch to lab:gpt-4o-mini installs as the chat's client.
  engine_->runtime().set_model(std::make_shared<runtime::models_test::StubClient>("lab:gpt-4o-mini"));
  // The label puts a space where the model's id has a colon.
  const std::string now = "lab gpt-4o-mini";
  const Json usage = reply("usage");
  EXPECT_EQ(usage["report"]["data"]["value"]["model"], now + " (single tier)");
  EXPECT_NE(fields(usage).find("model=" + now + " (single tier)\n"), std::string::npos) << fields(usage);
  EXPECT_EQ(usage["report"]["data"]["value"]["turns"], 1) << "the turns so far still count";
  EXPECT_NE(fields(reply("status")).find("model=" + now + "\n"), std::string::npos);
}

// A long chat keeps only its latest turn records in memory, while /usage
// still counts every turn and /trace shows the last one.
TEST_F(SessionCommandsTest, ManyTurnsKeepTheLatestRecordsAndCountEveryTurn) {
  // Three times the limit and one more means that old records are dropped over and over, and that
  // the number of turns is no multiple of the limit.
  constexpr std::size_t kTurns = kKeptTurns * 3 + 1;
  for (std::size_t i = 0; i < kTurns; ++i) {
    add_turn({{1, ev::Step{1}}, model_call(100, 10, true), {5, ev::ToolCall{"c1", "files.read", Json::object()}}});
  }
  // The last turn differs from the others on purpose: two events instead of three, 900 prompt
  // tokens instead of 100, and no tool call. Each check below can thus tell it from the turns
  // before it.
  add_turn({{1, ev::Step{1}}, model_call(900, 10, true)});
  ASSERT_EQ(engine_->turns().size(), kKeptTurns);
  EXPECT_EQ(engine_->turns().back().events.size(), 2u) << "the last turn is the one kept last";

  const Json usage = reply("usage")["report"]["data"]["value"];
  EXPECT_EQ(usage["turns"], kTurns + 1);
  EXPECT_EQ(usage["model_calls"], kTurns + 1);
  // The sum covers the dropped turns too: 100 for each of the kTurns looped turns and 900 for the
  // last. The peak is the largest single request, hence 900.
  EXPECT_EQ(usage["prompt_tokens"], 100 * kTurns + 900);
  EXPECT_EQ(usage["tool_calls"], kTurns);
  EXPECT_EQ(usage["peak_prompt_tokens"], 900);
  // Each looped turn adds 5 ms, the time of its closing tool call, and the last turn adds 10.
  EXPECT_EQ(usage["elapsed_ms"], 5 * kTurns + 10);
  // Earlier turns did call a tool, but /trace looks at the last turn alone, which has none.
  EXPECT_EQ(line("trace", "1"), "error no call #1 in the last turn (0 calls)");
}

// Prices are per million tokens, and the setting lists input, output and, when given, cached
// input.
TEST_F(SessionCommandsTest, CostFromThePriceSetting) {
  struct Case {
    const char* setting;
    double cost;
  };
  // With 1'000'000 tokens in, 200'000 of them cached, and 100'000 out, "3,15" charges cached
  // tokens like any other input: 3 + 1.5 = 4.5. With 0.3 as a third price the sum is 800'000 at 3,
  // 200'000 at 0.3 and 100'000 at 15, that is 2.4 + 0.06 + 1.5 = 3.96.
  for (const Case& c : {Case{"3,15", 4.5}, Case{"3,15,0.3", 3.96}}) {
    model::MapEnvironment env;
    env.set("QIV_PRICE", c.setting);
    const auto price = price_from_env(env);
    ASSERT_TRUE(price) << c.setting;
    EXPECT_NEAR(usage_cost(*price, 1'000'000, 200'000, 100'000), c.cost, 1e-9) << c.setting;
  }
  // 50 cached tokens of a prompt of 10 would leave -40 uncached; that part is held at 0, so the 50
  // cached tokens at a price of 1 are all that is charged.
  EXPECT_EQ(usage_cost(Price{std::nullopt, 1, 1}, 10, 50, 0), 50.0 / 1e6);  // never a negative uncached part
  UsageView view;
  view.measured = false;
  view.turns = 1;
  // The cost is shown with four decimals, so 0.12345 becomes 0.1235, and the view's unmeasured
  // state puts "~" before the amount.
  view.cost = 0.12345;
  const std::string shown = fields(Json{{"report", rec::write_value(usage_view(view))}});
  EXPECT_NE(shown.find("cost=~$0.1235\n"), std::string::npos) << shown;
}

// JSON has no form for NaN or infinity, so these are written as null. That differs from a view
// without a cost, which has no "cost" key at all.
TEST(UsageViewForm, ACostThatIsNotAFiniteNumberIsWrittenAsNull) {
  struct Case {
    std::optional<double> cost;
    std::string tail;  // the written form from `measured` on
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), R"("measured":true,"cost":null})"},
      {std::numeric_limits<double>::infinity(), R"("measured":true,"cost":null})"},
      {-std::numeric_limits<double>::infinity(), R"("measured":true,"cost":null})"},
      {0.25, R"("measured":true,"cost":0.25})"},
      {2.0, R"("measured":true,"cost":2.0})"},
      {std::nullopt, R"("measured":true})"},
  };
  for (const auto& c : cases) {
    UsageView view;
    view.model = "m";
    view.cost = c.cost;
    // The checked form of writing is used, so a cost that could not be written would show up as an
    // error with its message instead of ending the test.
    const auto written = rec::try_write_value(view);
    ASSERT_TRUE(written) << written.error().message;
    const std::string text = print_json(*written);
    // Comparing the end of the text works because the cost is the last key written, directly after
    // `measured`.
    EXPECT_TRUE(text.ends_with(c.tail)) << text;
    const Json report = rec::write_value(usage_view(view));
    EXPECT_EQ(report["data"]["value"], *written) << "the report carries the same view";
  }
}

// An empty state still carries its data, so the page gets a view in both cases. With seven
// findings and a limit of six per section, one is reported as stored but not sent.
TEST_F(SessionCommandsTest, StateEmptyAndOverTheSectionLimit) {
  const Json empty = reply("state");
  EXPECT_EQ(print_json(empty["report"]["blocks"]),
            R"([{"type":"text","text":"The working state is empty.","tone":"muted"}])");
  EXPECT_EQ(empty["report"]["data"]["view"], "state");

  ResearchState state;
  for (int i = 0; i < 7; ++i) {
    Claim claim;
    claim.text = "finding " + std::to_string(i);
    state.findings.push_back(claim);
  }
  // The state is stored under the chat's own project and session id, the place /state reads for a
  // chat without a work scope.
  ASSERT_TRUE(store::store_research_state_put(*runtime_.store(), engine_->project().id, engine_->session().id, state));
  const Json full = reply("state");
  EXPECT_TRUE(full["report"]["title"].get<std::string>().starts_with("Working state \u00b7 "));
  EXPECT_EQ(full["report"]["blocks"][1]["text"], "stored but not sent (over 6 per section): 1 findings");
}

// A chat admitted to work under another project's scope keeps its turns'
// state in that project: /state reads it there, as /compact does, and a
// scope that no longer checks is the command's error, not an empty state.
TEST_F(SessionCommandsTest, StateOfAChatWorkingInAScopeIsReadWhereItsTurnsKeepIt) {
  store::Store& store = *runtime_.store();
  const std::string own = engine_->project().id;
  Project run_project = Project::make("run", "");
  // The scope is a child project of the chat's own one.
  run_project.parent = own;
  ASSERT_TRUE(store::store_project_put(store, run_project));
  const auto goal_state = [](std::string goal) {
    ResearchState state;
    state.goal = std::move(goal);
    return state;
  };
  const std::string id = engine_->session().id;
  // Both projects hold a state under the same session id, with different goals, so the goal that
  // comes back tells which project was read.
  ASSERT_TRUE(store::store_research_state_put(store, own, id, goal_state("the chat's own goal")));
  ASSERT_TRUE(store::store_research_state_put(store, run_project.id, id, goal_state("the scope's goal")));

  const struct {
    const char* name;
    bool scoped;
    std::optional<Json> registration;
    std::string want;  // the state's goal, or "error " and the command's error
  } cases[] = {
      {"no scope", false, std::nullopt, "the chat's own goal"},
      {"admitted for its work item", true, Json{{"session", id}, {"work", "w1"}}, "the scope's goal"},
      {"the scope admits another item's work", true, Json{{"session", id}, {"work", "w2"}},
       "error the conversation's work context belongs to another work item"},
      {"the scope was never admitted", true, std::nullopt, "error the conversation's work context is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session's record is changed in place for each case. The work item and the scope are set
    // or cleared together, so no case inherits them from the one before.
    SessionRecord& record = engine_->session_mut();
    record.work_item = c.scoped ? std::optional<std::string>("w1") : std::nullopt;
    record.execution_scope = c.scoped ? std::optional<std::string>(run_project.id) : std::nullopt;
    // The registration left by the case before is removed first; without this the last case would
    // still find one and would not be refused. Deleting where there is none must succeed as well,
    // as in the first case.
    ASSERT_TRUE(store::store_record_delete(store, std::string(store::kSessionExecutionScopeKind), run_project.id));
    if (c.registration) {
      // The registration is filed under the scope's id but belongs to the chat's own project, and
      // it names the session and the work item that were admitted.
      ASSERT_TRUE(store::store_record_put(store, std::string(store::kSessionExecutionScopeKind), run_project.id, own,
                                          *c.registration));
    }
    const std::string shown = line("state");
    if (c.want.starts_with("error ")) {
      EXPECT_EQ(shown, c.want);
      continue;
    }
    const Json state = reply("state");
    EXPECT_EQ(state["report"]["data"]["value"]["state"]["goal"], c.want);
    EXPECT_NE(state["report"]["blocks"][0]["text"].get<std::string>().find(c.want), std::string::npos)
        << print_json(state["report"]["blocks"]);
  }
}

// Sorting goes by the bytes of the name, not by risk or by the order given: the capital R of
// files.Read comes before each small letter, so it precedes files.list and files.read stays behind
// it.
TEST_F(SessionCommandsTest, ToolsSortByteWiseAndMarkPreloaded) {
  std::vector<runtime::ActionDescriptor> d(4);
  // Two descriptors set no risk and are shown as "read", the label of the default.
  d[0].name = "files.read";
  d[0].summary = "Read a file";
  d[1].name = "files.Read";
  d[1].risk = RiskTier::observe;
  d[2].name = "files.write";
  d[2].risk = RiskTier::mutate;
  d[3].name = "files.list";
  const Json tools = rec::write_value(tools_view(d, {"files.list"}));
  std::vector<std::string> cells;
  for (const Json& row : tools["blocks"][0]["rows"]) {
    cells.push_back(row["cells"][0]["text"].get<std::string>() + " " + row["cells"][1]["text"].get<std::string>());
  }
  EXPECT_EQ(cells, (std::vector<std::string>{"observe files.Read", "read files.list \u00b7preloaded", "read files.read",
                                             "changes files.write"}));
  // Without any actions the table is still the first block, so the closing text with its count
  // stays the second.
  EXPECT_EQ(rec::write_value(tools_view({}, {}))["blocks"][1]["text"],
            "0 actions. `changes` asks before running. Schemas load on demand; the model sees a one-line index.");
  // The same view over the real engine's adapters, checked just for its closing text, since the
  // list of tools there is not this test's concern.
  EXPECT_EQ(reply("tools")["report"]["blocks"].back()["type"], "text");
}

TEST_F(SessionCommandsTest, TraceOfTheLastTurnAndItsCalls) {
  EXPECT_EQ(line("trace"), R"({"report":{"blocks":[{"type":"text","text":"Nothing to trace yet.","tone":"muted"}]}})");
  // The result carries the id of the first tool call, so c1 is finished, while c2 and c3 get no
  // result.
  ev::ToolResult read_result;
  read_result.id = "c1";
  read_result.action = "files.read";
  read_result.ok = true;
  read_result.summary = "read a";
  // The second call is asked about and denied, and the third has neither a result nor a decision.
  // As the turn is still live, that third call reads as running.
  add_turn({{1, ev::Step{1}},
            model_call(100, 20, true),
            {20, ev::ToolCall{"c1", "files.read", Json{{"path", "a"}}}},
            {25, read_result},
            {30, ev::ToolCall{"c2", "files.write", Json::object()}},
            {31, ev::ApprovalRequested{}},
            {40, ev::ApprovalResolved{.action = "files.write", .class_ = "files.write", .decision =
                                          runtime::ApprovalDecision::deny}},
            {50, ev::ToolCall{"c3", "files.list", Json::object()}}},
           /*live=*/true);
  const Json trace = reply("trace");
  EXPECT_EQ(trace["report"]["title"], "Trace \u00b7 look into it");
  EXPECT_EQ(trace["report"]["data"]["view"], "trace");
  // Spaces around the number, leading "#" signs and a plus sign are all accepted and lead to the
  // same call.
  for (const char* same : {"2", "#2", "##+2", "  2 "}) {
    const Json call = reply("trace", same);
    EXPECT_EQ(call["report"]["title"], "#2 files.write") << same;
    EXPECT_NE(fields(call).find("status=denied by you\n"), std::string::npos) << same;
    EXPECT_NE(fields(call).find("approval=denied (files.write, asked)\n"), std::string::npos) << same;
  }
  EXPECT_NE(fields(reply("trace", "3")).find("status=running\n"), std::string::npos);  // the turn still runs
  // The last of these has 21 digits, more than 64 bits can hold; it is refused as a bad number and
  // not looked up as a call.
  for (const char* bad : {"-2", "+", "2a", "#", "123456789012345678901"}) {
    EXPECT_EQ(line("trace", bad), "error usage: /trace <n>") << bad;
  }
  // A well-formed number that no call has gets a different error, which says how many calls there
  // are.
  EXPECT_EQ(line("trace", "5"), "error no call #5 in the last turn (3 calls)");
}

TEST_F(SessionCommandsTest, CallDetailShowsFortyLinesOfOutput) {
  orchestrate::CallView call;
  call.n = 1;
  call.action = "shell.run";
  Invocation invocation;
  invocation.id = "inv1";
  invocation.command = std::vector<std::string>{"ls", "-l"};
  invocation.output = Json::array();
  // Printed one element to a line, the 39 numbers and the two brackets make 41 lines, one more
  // than is shown.
  for (int i = 0; i < 39; ++i) invocation.output.push_back(i);  // with its brackets: 41 lines
  const Json detail = rec::write_value(call_detail_view(call, invocation));
  const Json& blocks = detail["blocks"];
  EXPECT_EQ(print_json(blocks[3]), R"({"type":"fields","fields":[{"label":"command","value":"ls -l"}]})");
  EXPECT_EQ(blocks[4]["text"], "output (invocation inv1)");
  const std::string code = blocks[5]["text"].get<std::string>();
  // 40 lines joined by 39 line breaks, with none after the last; the remaining line is counted in
  // the text below.
  EXPECT_EQ(std::count(code.begin(), code.end(), '\n'), 39);  // 40 lines
  EXPECT_EQ(blocks[6]["text"], "\u2026 1 more lines");
  // The same call without an invocation ends in a line that explains why there is no output.
  EXPECT_EQ(rec::write_value(call_detail_view(call, std::nullopt))["blocks"].back()["text"],
            "(no stored output: denied, reused, or not run)");
}

// /context has three forms here: a preview before any request, the last request once there is one,
// and a preview again as soon as words are given.
TEST_F(SessionCommandsTest, ContextAloneAndWithTheNextWords) {
  const Json alone = reply("context");
  EXPECT_EQ(alone["report"]["title"], "Context \u00b7 next request (preview)");
  runtime::ContextReport last;
  last.step = 3;
  last.tool_schemas = 1'530;
  last.loaded_actions = 4;
  engine_->last_request() = last;
  const Json kept = reply("context");
  EXPECT_EQ(kept["report"]["title"], "Context \u00b7 last request (step 3)");
  EXPECT_NE(fields(kept).find("Tool schemas (extra)=1.5k (4 loaded)\n"), std::string::npos) << fields(kept);
  // The figure for the next turn comes from the preview's total, which context_command hands over
  // beside the last request. With a message the preview is itself what is shown, so the key is
  // absent below.
  EXPECT_EQ(kept["report"]["data"]["value"]["next_turn"], 1'530);

  const Json next = reply("context", "  next words ");
  EXPECT_EQ(next["report"]["title"], "Context \u00b7 next request (preview)");
  EXPECT_FALSE(next["report"]["data"]["value"].contains("next_turn"));
  EXPECT_EQ(next["report"]["data"]["value"]["report"]["task"], 10);  // "next words"
  // The fixture records what it was asked to preview, which shows that the spaces around the words
  // were trimmed before measuring.
  EXPECT_EQ(previewed_.back(), "next words");
  // A last request is still set here, but the preview is measured first in any case, so its error
  // reaches the person.
  preview_error_ = "no research summary";
  EXPECT_EQ(line("context"), "error no research summary");
}

TEST_F(SessionCommandsTest, GrantsListRemoveAndRefuse) {
  // A missing name, a name of spaces alone and an unknown word all end in the usage text. So does
  // the tab, because the command splits its argument at a space.
  for (const char* bad : {"remove", "remove   ", "remove\tx", "drop x"}) {
    EXPECT_EQ(line("grants", bad), "error usage: /grants [remove <name>]") << bad;
  }
  runtime::LastingGrant grant{"shell", "shell.run", "run commands", "2026-12-19T10:00:00Z"};
  // The grant is stored directly, under the project's id, a slash and the grant's name, which is
  // where the commands must find it.
  ASSERT_TRUE(store::store_record_put(*runtime_.store(), runtime::kApprovalGrantKind,
                                      engine_->project().id + "/shell", engine_->project().id, rec::write_value(grant)));
  const Json listed = reply("grants");
  // The time is shown as its date alone, and the row's command is the one that removes this grant.
  EXPECT_EQ(print_json(listed["report"]["blocks"][1]["rows"][0]),
            R"({"cells":[{"text":"shell"},{"text":"run commands","tone":"muted"},{"text":"2026-12-19","tone":"muted"}],"command":"/grants remove shell"})");
  // One answer holds both the confirmation and the list as it stands after the removal, which is
  // now empty.
  EXPECT_EQ(print_json(reply("grants", "remove shell")["report"]["blocks"]),
            R"([{"type":"text","text":"Removed. Agents ask again before `shell`.","tone":"success"},)"
            R"({"type":"text","text":"Nothing runs without asking. Approvals offer \"for this session\" and \"always in this project\".","tone":"muted"}])");
  // Removing a grant that is no longer there is a normal report and not a failure of the command.
  EXPECT_EQ(reply("grants", "remove shell")["report"]["blocks"][0]["text"],
            "No lasting grant named `shell` in this project.");

  {
    // The table is dropped through a second connection while the engine's store stays open, so the
    // next read and the next removal both fail inside the store.
    store::testing::RawDb raw(runtime_.store()->root() / "meta.db");
    raw.exec("DROP TABLE records");
  }
  // The grant may still approve calls: the view must not say there is none.
  EXPECT_TRUE(line("grants").starts_with("error ")) << line("grants");
  // The error carries the store's own text, which names the missing table.
  EXPECT_NE(line("grants").find("records"), std::string::npos) << line("grants");
  EXPECT_TRUE(line("grants", "remove shell").starts_with("error ")) << line("grants", "remove shell");
}

// The report has neither a title nor blocks, and the effect is what clears the page.
TEST_F(SessionCommandsTest, ClearEmptiesTheViewOnly) {
  EXPECT_EQ(line("clear"), R"({"report":{"blocks":[]},"effect":{"type":"clear_view"}})");
}

}  // namespace
}  // namespace qiv::interact
