// The orchestration commands on a real engine whose project has a real
// orchestrator over a temporary store, their answers read as the page
// receives them.
#include <gtest/gtest.h>

#include "qiv/core/time_zone.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/interaction_test_support.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/work/work_items.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::interact {
namespace {

using orchestrate::TaskRecord;

// Each test gets its own folder, store, orchestrator and engine, so agents and tasks made in one
// are not seen by another.
class OrchestrationCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project must be stored before the engine opens, because `open_engine` asks for it by the
    // name "demo".
    project_ = testing::stored_project(runtime_, "demo");
    orchestrate::OrchestratorConfig config;
    config.project = project_;
    config.store = runtime_.store();
    config.schedule_tools = orchestrate::testing::agent_schedule_tools();
    config.models = std::make_shared<orchestrate::testing::ScriptedModels>();
    // A fixed clock: this is Tuesday 14 November 2023, 22:13:20 UTC, and the expected next run in
    // the schedules test is counted from it.
    config.now_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    orch_ = orchestrate::Orchestrator::open(std::move(config)).value();
    engine_ = open_engine(orch_);
  }

  // Takes the orchestrator as an argument so that a test can also open an engine on the same
  // project with none.
  std::unique_ptr<Interaction> open_engine(std::shared_ptr<orchestrate::Orchestrator> orch) {
    InteractionConfig c;
    c.name = "QIV";
    c.runtime = runtime_;
    c.builtins = builtin_commands();
    c.orchestrator = std::move(orch);
    OpenOptions options;
    options.project = "demo";
    auto [route, pending] = ApprovalRoute::open();
    auto opened = Interaction::open(std::move(c), options, route);
    // An ASSERT would not compile here, since it returns without a value and this function must
    // return an engine.
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(opened->engine);
  }

  // The reply's JSON, or "error <text>" as the entry would show it.
  std::string line(std::string_view word, std::string_view args = "") {
    // The lookup is checked because the set of registered commands depends on the engine, and a
    // missing one should read as "unknown" in the comparison.
    const SharedCommand command = find_command(engine_->commands(), word);
    if (!command) return "unknown";
    auto reply = command->run(*engine_, args, {});
    if (!reply) return "error " + reply.error();
    return print_json(rec::write_value(*reply));
  }

  // The texts of the reply's text blocks with their tones.
  std::vector<std::string> texts(std::string_view word, std::string_view args = "") {
    auto reply = find_command(engine_->commands(), word)->run(*engine_, args, {});
    // A failed command gives one entry starting with "error ", which sets it apart from "warning
    // ", the tone of an argument refused before it reached the orchestrator.
    if (!reply) return {"error " + reply.error()};
    std::vector<std::string> out;
    const Json report = rec::write_value(reply->report);
    for (const Json& b : report["blocks"]) {
      // A text block written without a tone counts as "normal". Tables and other blocks are
      // dropped, so tests that need them read the JSON themselves.
      if (b["type"] == "text") out.push_back(b.value("tone", std::string("normal")) + " " + b["text"].get<std::string>());
    }
    return out;
  }

  // Makes the agent through /agent itself. A failed check leaves this helper but not the test that
  // called it.
  void spawn(std::string name) { ASSERT_EQ(texts("agent", "new " + name), std::vector<std::string>{"success " + name + " is ready"}); }

  // Comes first so that the zone is fixed before the runtime is built and given back after
  // everything else is gone. Without it the day and hour of a schedule would depend on the machine
  // running the test.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  qiv::testing::TempDir dir_;
  // Built from `dir_`, so it must stay declared after it.
  sdk::AgentRuntime runtime_{testing::runtime_in(dir_.path() / "ws")};
  Project project_;
  std::shared_ptr<orchestrate::Orchestrator> orch_;
  std::unique_ptr<Interaction> engine_;
};

TEST_F(OrchestrationCommandsTest, WithoutAnOrchestratorEachCommandSaysTheAppRunsOneAgent) {
  const auto single = open_engine(nullptr);
  // Without an orchestrator the engine does not register the command, so the bodies below are
  // called directly instead of by name.
  EXPECT_EQ(find_command(single->commands(), "agents"), nullptr);
  // A project whose orchestrator is gone by the time the body runs.
  const std::string expected =
      R"({"report":{"blocks":[{"type":"text","text":"This app runs a single agent.","tone":"muted"}]}})";
  for (const auto body : {agents_command, agent_command, task_command, schedules_command, board_command}) {
    // One listing, one sub-command and one plain task: the answer must be the same for all three,
    // because the bodies look for the orchestrator before they read the arguments.
    for (const std::string_view args : {"", "new writer", "writer do it"}) {
      auto reply = body(*single, args, {});
      ASSERT_TRUE(reply);
      EXPECT_EQ(print_json(rec::write_value(*reply)), expected);
    }
  }
}

TEST_F(OrchestrationCommandsTest, AgentsShowsTheGraphAndOneTaskOrSaysNoTask) {
  EXPECT_EQ(line("agents"),
            R"({"report":{"title":"Agents and tasks","blocks":[{"type":"text","text":"No agents yet.","tone":"muted"}]}})");
  spawn("writer");
  TaskRecord root;
  root.id = "t-1";
  root.owner = "writer";
  root.objective = "plan the release";
  root.run_ms = 1500;
  // The copy keeps the owner and the run time of the root; the lines below change only what sets
  // the child apart.
  TaskRecord child = root;
  child.id = "t-2";
  child.parent = "t-1";
  child.objective = "draft the notes";
  child.created_ms = 1;
  orchestrate::testing::add_task(*orch_, root);
  orchestrate::testing::add_task(*orch_, child);
  // The event is emitted by hand for "t-1", and the detail view further down expects to find
  // exactly this one.
  orch_->events().emit(orchestrate::ev::TaskCreated{"t-1", "writer", {}, std::nullopt, "plan the release", {}});

  auto overview = find_command(engine_->commands(), "agents")->run(*engine_, "", {});
  ASSERT_TRUE(overview);
  const Json value = rec::write_value(*overview);
  EXPECT_EQ(value["report"]["data"]["view"], "orchestration");
  EXPECT_EQ(value["report"]["data"]["value"]["project"], project_.id);
  const Json& tasks = value["report"]["blocks"][1];
  ASSERT_EQ(tasks["rows"].size(), 2u);
  EXPECT_EQ(tasks["rows"][0]["cells"][0]["text"], "t-1");
  // The 1500 ms of run time set above, shown in seconds.
  EXPECT_EQ(tasks["rows"][0]["cells"][4]["text"], "1.5s");
  // Two spaces of indent mark a child under its parent. They belong to the cell's text only; the
  // row's command uses the bare id.
  EXPECT_EQ(tasks["rows"][1]["cells"][0]["text"], "  t-2");
  EXPECT_EQ(tasks["rows"][1]["command"], "/agents t-2");

  auto detail = find_command(engine_->commands(), "agents")->run(*engine_, "  t-1 ", {});
  ASSERT_TRUE(detail);
  const Json shown = rec::write_value(*detail);
  EXPECT_EQ(shown["report"]["title"], "Task t-1 \u00b7 writer");
  EXPECT_EQ(shown["report"]["data"]["view"], "orchestration_task");
  ASSERT_EQ(shown["report"]["data"]["value"]["events"].size(), 1u);
  EXPECT_EQ(shown["report"]["data"]["value"]["events"][0]["type"], "task_created");

  // Task ids are case-sensitive. An unknown one is answered with a report in the error tone, not a
  // failed command, which is why `line` gives JSON here and not its "error " form.
  EXPECT_EQ(line("agents", "T-1"), R"({"report":{"blocks":[{"type":"text","text":"no task `T-1`","tone":"error"}]}})");
}

TEST_F(OrchestrationCommandsTest, AgentAndTaskActThroughTheOrchestrator) {
  EXPECT_EQ(texts("agent", "new"), std::vector<std::string>{"warning /agent new needs an agent name"});
  EXPECT_EQ(texts("agent"), std::vector<std::string>{"warning usage: /agent new <name> [provider:model] | "
                                                      "pause|resume|end <name> | message <name> <text>"});
  // The third word is taken as the model and anything after it is ignored; the record is then read
  // back to see that the model arrived.
  EXPECT_EQ(texts("agent", "new writer mock:m1 extra"), std::vector<std::string>{"success writer is ready"});
  ASSERT_TRUE(orch_->agents().get("writer"));
  EXPECT_EQ(orch_->agents().get("writer")->spec.model, "mock:m1");

  EXPECT_EQ(texts("task"), std::vector<std::string>{"warning usage: /task <agent> <objective> | cancel <task> | "
                                                     "retry <task> | answer <task> [question] once|session|always|deny"});
  // No task "t-1" exists in this test, yet the answer is about the word "Yes": the argument is
  // judged before any task is looked up.
  EXPECT_EQ(texts("task", "answer t-1 Yes"), std::vector<std::string>{"warning `Yes`: answer once, session, always or deny"});
  // An agent named "cancel" is handed a task without an objective, which the orchestrator refuses.
  EXPECT_EQ(texts("task", "cancel"), std::vector<std::string>{"error a task needs an objective"});

  const auto started = texts("task", "writer draft the release notes");
  ASSERT_EQ(started.size(), 2u) << started[0];
  ASSERT_TRUE(started[0].starts_with("success started task t-")) << started[0];
  // The id is made by the orchestrator, so it is cut from the reply, from the end of the fixed
  // prefix to the end of the line.
  const std::string id = started[0].substr(std::string("success started task ").size());
  EXPECT_EQ(started[1], "muted Follow it with /agents " + id);

  // This is the wording for a message that did not go into a running task, although one has just
  // been submitted.
  EXPECT_EQ(texts("agent", "message writer hello"), std::vector<std::string>{"success kept for writer's next task"});
  EXPECT_EQ(texts("agent", "pause writer"), std::vector<std::string>{"success writer paused"});
  // "yes" is a valid answer, so this one passes the parser and the refusal comes from the
  // orchestrator. Only the prefix is compared.
  EXPECT_EQ(texts("task", "answer t-404 yes")[0].substr(0, 6), "error ");
}

TEST_F(OrchestrationCommandsTest, SchedulesListAndChangeSchedules) {
  // White space alone counts as no argument and gives the listing.
  EXPECT_EQ(texts("schedules", "   "),
            std::vector<std::string>{"muted Nothing is scheduled. Ask in words: \"every day at 2 AM, recount the stock "
                                     "and send me a summary\"."});
  spawn("writer");
  orchestrate::TaskSpec spec;
  spec.objective = "send the weekly report";
  orchestrate::When when;
  when.at = "09:00";
  const auto made = orchestrate::schedule_create(*orch_, "writer", spec, when);
  ASSERT_TRUE(made) << made.error().message;
  auto reply = find_command(engine_->commands(), "schedules")->run(*engine_, "", {});
  ASSERT_TRUE(reply);
  const Json report = rec::write_value(reply->report);
  EXPECT_EQ(report["title"], "Scheduled");
  const Json& row = report["blocks"][0]["rows"][0];
  EXPECT_EQ(row["cells"][0]["text"], made->id);
  EXPECT_EQ(row["cells"][1]["text"], made->says);
  // 09:00 has already passed at the fixed clock's Tuesday 22:13, so the next run falls on
  // Wednesday.
  EXPECT_EQ(row["cells"][2]["text"], "next Wed 09:00");
  EXPECT_EQ(report["blocks"][1]["text"], "/schedules run|pause|resume|stop <schedule>, or ask in words.");

  // A capital letter, an unknown verb and a verb without a schedule all get the same usage line.
  for (const std::string_view bad : {"Pause x", "list", "pause"}) {
    EXPECT_EQ(texts("schedules", bad), std::vector<std::string>{"warning usage: /schedules [run|pause|resume|stop <schedule>]"});
  }
  EXPECT_EQ(texts("schedules", "pause   " + made->id + "  "),
            std::vector<std::string>{"success paused \"send the weekly report\""});
  // Read from the orchestrator rather than the reply, to show that the schedule itself changed.
  EXPECT_TRUE(orchestrate::schedules_list(*orch_).front().paused);
  // All words after the verb form one name. The 24 characters compared end inside the quoted name,
  // just far enough to show that its second word was kept.
  EXPECT_EQ(texts("schedules", "pause no such")[0].substr(0, 24), "error no schedule `no su");
}

TEST_F(OrchestrationCommandsTest, BoardListsAndMovesItems) {
  EXPECT_EQ(texts("board"), std::vector<std::string>{"muted There are no boards yet. Add an item with /board add <title>, "
                                                      "or ask in words."});
  // The two spaces inside the title must survive, here and after the move.
  const auto added = texts("board", "add write  the plan");
  ASSERT_EQ(added.size(), 1u);
  ASSERT_TRUE(added[0].starts_with("success w-")) << added[0];
  const std::string id = added[0].substr(8, added[0].find(' ', 8) - 8);
  EXPECT_EQ(added[0], "success " + id + " [todo] write  the plan");
  // The column name is accepted in other spellings and letter cases, and the reply shows the
  // stored one, "doing".
  EXPECT_EQ(texts("board", "move " + id + " In-Progress"), std::vector<std::string>{"success " + id + " [doing] write  the plan"});
  EXPECT_EQ(texts("board", "move " + id + " later")[0].substr(0, 21), "warning usage: /board");

  auto reply = find_command(engine_->commands(), "board")->run(*engine_, "", {});
  ASSERT_TRUE(reply);
  const Json report = rec::write_value(reply->report);
  EXPECT_EQ(report["title"], "Boards");
  // The heading after the board's own is already "In progress", because columns without items are
  // left out.
  EXPECT_EQ(report["blocks"][1]["text"], "In progress (1)");
  // An item that nobody owns shows "-" as its owner.
  EXPECT_EQ(report["blocks"][2]["rows"][0]["cells"][1]["text"], "-");
}

}  // namespace
}  // namespace qiv::interact
