/*
 * Runs agent turns against scripted models and checks the outcome, the ordered tags of the emitted
 * events and the requests the model received. A TurnFixture holds the engine, prompts, project,
 * services and event log; a test swaps in the parts it needs and scripts the replies before it
 * runs the turn, then reads the log and the client's recorded requests. Replies are used up in
 * order, so a script also fixes how far a turn can go. The last tests compare the request report,
 * made without a model, with the first context event of a real turn.
 */
#include "qiv/runtime/harness/turn_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "qiv/runtime/harness/memory.hpp"
#include "qiv/runtime/harness/turn_task_text.hpp"
#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/store/invocations.hpp"

namespace qiv::runtime::harness {
namespace {

using testing::TurnFixture;
using Tags = std::vector<std::string>;

// The risk tier matters beyond labelling: in plan mode the read action stays in the model's tool
// list while the mutate one is withheld.
ActionDescriptor loop_action(std::string name, RiskTier risk, std::string summary = "does a thing") {
  ActionDescriptor d = ActionDescriptor::make(std::move(name), std::move(summary), risk);
  return d;
}

// A files adapter: reads answer with their path, writes succeed.
std::shared_ptr<qiv::runtime::testing::TestAdapter> files_adapter() {
  return std::make_shared<qiv::runtime::testing::TestAdapter>(
      "files",
      std::vector{loop_action("files.read", RiskTier::read, "read a project file"),
                  loop_action("files.write", RiskTier::mutate, "write a project file"),
                  loop_action("files.stat", RiskTier::observe, "look at a file")},
      [](std::string_view name, const Json& input, const CallContext&) -> ToolResult {
        // Echoes the call in the same way for all three actions: files.read with path a.md yields
        // action "files.read" and input {"path": "a.md"}. No file is touched.
        ToolOutput out;
        out.value = Json::object({{"action", std::string(name)}, {"input", input}});
        return out;
      });
}

// One scripted model reply. With calls left empty the turn takes the content as its answer; with
// calls it runs them and asks the model again.
Json loop_step(std::string content, Json calls = Json::array()) {
  return Json::object({{"content", std::move(content)}, {"tool_calls", std::move(calls)}});
}
// Carries no call id. The scripted client supplies it, so the tests expect ids such as mock_0_1
// for the second call of the first reply.
Json loop_tool(std::string name, Json arguments) {
  return Json::object({{"name", std::move(name)}, {"arguments", std::move(arguments)}});
}

TEST(TurnLoopMainRoad, PlainAnswer) {
  TurnFixture t;
  auto mock = t.script(Json::array({loop_step("The answer is 42.")}));
  const TurnOutcome out = t.answered("What is six times seven?", t.setup());

  EXPECT_EQ(out.answer, "The answer is 42.");
  // This short question is classed as trivial; kLoopWork below is a longer request that does get a
  // plan call when the planner is on.
  EXPECT_TRUE(out.trivial);
  EXPECT_FALSE(out.stopped);
  EXPECT_FALSE(out.forced);
  EXPECT_EQ(out.steps, 1U);
  EXPECT_EQ(out.metrics.model_calls.at("reason"), 1U);
  EXPECT_EQ(out.research.goal, "What is six times seven?");
  // One step covers the whole turn. text_delta comes before model_call because the text is
  // streamed while the call runs, and the call is reported once it has ended.
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "step", "context", "text_delta", "model_call", "self_check", "answer"}));
  const auto answer = t.log.all<event::Answer>();
  ASSERT_EQ(answer.size(), 1U);
  // The answer event repeats text that already went out as text_delta, and streamed marks it as
  // such.
  EXPECT_TRUE(answer[0].streamed);

  // The request: system text with the capability index, the context message
  // with the task, then the working state.
  const auto requests = mock->requests();
  ASSERT_EQ(requests.size(), 1U);
  // Compares only the start of the system text, since the list of tools follows the last words
  // checked here.
  EXPECT_TRUE(requests[0].system.starts_with("You are a careful agent.\n\n" + std::string(kActThroughToolsParagraph) +
                                             "\n\nTools (use load_action(name)"));
  ASSERT_EQ(requests[0].messages.size(), 2U);
  EXPECT_TRUE(requests[0].messages[0].content.ends_with("== TASK ==\nWhat is six times seven?"));
  EXPECT_EQ(requests[0].messages[1].content, "== WORKING STATE ==\nGOAL: What is six times seven?");
  // An answered turn keeps its research state.
  EXPECT_EQ(t.research->store_count(), 2);
}

// Two replies with one call each, then a text reply: three model calls and so three steps.
TEST(TurnLoopMainRoad, ToolCallsInSequence) {
  TurnFixture t;
  t.add(files_adapter());
  auto mock = t.script(
      Json::array({loop_step("", Json::array({loop_tool("files.read", {{"path", "a.md"}})})),
                   loop_step("", Json::array({loop_tool("files.read", {{"path", "b.md"}})})), loop_step("Both files say hello.")}));
  const TurnOutcome out = t.answered("Read a.md and then b.md and tell me what they say", t.setup());

  EXPECT_EQ(out.answer, "Both files say hello.");
  EXPECT_EQ(out.steps, 3U);
  // Each call that ran leaves one invocation id, so two reads give two cited ids and two cards.
  EXPECT_EQ(out.cited.size(), 2U);
  EXPECT_EQ(out.metrics.tool_calls, 2U);
  EXPECT_EQ(out.metrics.cards_created, 2U);
  // The first two replies have empty content, so no text_delta appears before the third step, and
  // the turn is classified and self-checked once, not per step.
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "step", "context", "model_call", "tool_call", "tool_result", "step",
                                "context", "model_call", "tool_call", "tool_result", "step", "context", "text_delta",
                                "model_call", "self_check", "answer"}));
  const auto results = t.log.all<event::ToolResult>();
  ASSERT_EQ(results.size(), 2U);
  EXPECT_TRUE(results[0].ok);
  // The event and the outcome name the same invocation, which ties cited[0] to the first call.
  EXPECT_EQ(results[0].invocation, out.cited[0]);

  // The second request carries the first round: the reply and its result.
  const auto requests = mock->requests();
  ASSERT_EQ(requests.size(), 3U);
  const auto& second = requests[1].messages;
  // Context, assistant reply, tool result, working state: a round with one call adds two messages
  // to the two of a first request. The indexes below rely on this count, hence the ASSERT.
  ASSERT_EQ(second.size(), 4U);
  EXPECT_EQ(second[1].role, model::ChatRole::assistant);
  EXPECT_EQ(second[1].tool_calls.size(), 1U);
  EXPECT_EQ(second[2].role, model::ChatRole::tool);
  // The tool message carries the id of the call it answers, here reply 0, call 0.
  EXPECT_EQ(second[2].tool_call_id, "mock_0_0");
  // The model sees a mark made of the first eight characters of the invocation id; the scripted
  // answers further down cite in the same [inv:...] form.
  EXPECT_TRUE(second[2].content.starts_with("[inv:" + out.cited[0].substr(0, 8) + "] files.read"));
  EXPECT_EQ(t.invocations().size(), 2U);
}

using testing::ScriptedClient;
using testing::Signal;

// A long work request, for turns that must not be classed as trivial: the plan call in
// APlanCallGivesTheNextActions depends on that.
constexpr std::string_view kLoopWork =
    "Go through the open issues of the project and summarise which ones block the next release for me";

TEST(TurnLoopMainRoad, AParallelBatchReportsInCallOrder) {
  TurnFixture t;
  // The first read finishes last: it waits until the third has run.
  auto third_done = std::make_shared<Signal>();
  // The handler holds its own share of the signal, because the runs of a batch happen on threads
  // of their own.
  t.add(std::make_shared<qiv::runtime::testing::TestAdapter>(
      "files", std::vector{loop_action("files.read", RiskTier::read)},
      [third_done](std::string_view, const Json& input, const CallContext&) -> ToolResult {
        const std::string path = input.value("path", "");
        if (path == "a") {
          // A runner that took the calls one after another would hold a here with c still to come,
          // so this also checks that the runs overlap.
          EXPECT_TRUE(third_done->wait());
        }
        if (path == "c") third_done->set();
        ToolOutput out;
        out.value = Json::object({{"path", path}});
        return out;
      }));
  auto mock = t.script(
      Json::array({loop_step("", Json::array({loop_tool("files.read", {{"path", "a"}}), loop_tool("files.read", {{"path", "b"}}),
                                         loop_tool("files.read", {{"path", "c"}})})),
                   loop_step("Three files read [inv:x].")}));
  const TurnOutcome out = t.answered(kLoopWork, t.setup());
  // All three calls are announced before the first result is reported.
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "step", "context", "model_call", "tool_call", "tool_call", "tool_call",
                                "tool_result", "tool_result", "tool_result", "step", "context", "text_delta",
                                "model_call", "self_check", "answer"}));
  const auto results = t.log.all<event::ToolResult>();
  ASSERT_EQ(results.size(), 3U);
  // Results follow call order, a's mock_0_0 first, although a is released only by c. The tool
  // messages of the next request keep the same order.
  EXPECT_EQ(results[0].id, "mock_0_0");
  EXPECT_EQ(results[1].id, "mock_0_1");
  EXPECT_EQ(results[2].id, "mock_0_2");
  const auto second = mock->requests()[1].messages;
  EXPECT_EQ(second[2].tool_call_id, "mock_0_0");
  EXPECT_EQ(second[3].tool_call_id, "mock_0_1");
  EXPECT_EQ(second[4].tool_call_id, "mock_0_2");
  EXPECT_EQ(out.cited.size(), 3U);
}

TEST(TurnLoop, ARetryableModelFailureIsRetried) {
  TurnFixture t;
  t.client = std::make_shared<ScriptedClient>(
      std::vector{ScriptedClient::error(model::returned_error("test", 503, "busy")), ScriptedClient::reply("Done.")});
  HarnessSetup s = t.setup();
  // A manual clock replaces the setup's clock here, since a retried call goes through the turn's
  // back-off.
  s.clock = std::make_shared<qiv::ManualClock>();
  const TurnOutcome out = t.answered("Rename it", s);
  EXPECT_EQ(out.answer, "Done.");
  EXPECT_EQ(out.metrics.provider_retries, 1U);
  // Both attempts belong to one step and one model_call event, whose retries field is 1. The
  // failed attempt shows up only as the retry event.
  EXPECT_EQ(t.log.tags(),
            (Tags{"classified", "step", "context", "retry", "text_delta", "model_call", "self_check", "answer"}));
  const auto retry = t.log.all<event::Retry>();
  EXPECT_EQ(retry[0].role, "reason");
  EXPECT_EQ(retry[0].attempt, 1U);
  // False for a provider failure that is simply tried again; a round that corrects an unusable
  // reply sets it to true.
  EXPECT_FALSE(retry[0].repair);
  EXPECT_EQ(t.log.all<event::ModelCall>()[0].retries, 1U);
}

// A 404 is final where the 503 above was not, so a single scripted step is enough.
TEST(TurnLoop, AFailureThatIsNotRetriedFailsTheTurn) {
  TurnFixture t;
  t.client = std::make_shared<ScriptedClient>(
      std::vector{ScriptedClient::error(model::returned_error("test", 404, "no such model"))});
  auto result = t.run("Rename it", t.setup());
  // Two layers are checked: the optional is empty for a dropped turn, and the expected inside it
  // holds an error for a failed one. This turn ran and failed.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind, RuntimeErrorKind::Provider);
  // The failure adds no event of its own: the log simply ends after the context of the step that
  // failed.
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "step", "context"}));
}

TEST(TurnLoop, ATurnWithoutAResearchServiceFailsBeforeItStarts) {
  TurnFixture t;
  t.client = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::reply("Done.")});
  t.services.research.reset();
  auto result = t.run("Rename it", t.setup());
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message(), "a turn needs a research state service");
  // The missing service is found before the first event, so not even classified is emitted.
  EXPECT_TRUE(t.log.tags().empty());
}

TEST(TurnLoop, UnusableRepliesAreRepairedTwiceInARow) {
  const model::ModelError broken = model::malformed_error("test", "bad arguments");
  struct Case {
    std::vector<ScriptedClient::Step> steps;
    bool fails;
    // Counts the retry events. A bad reply that ends the turn adds none.
    std::uint32_t repairs;
  };
  // The first case recovers on its third reply, after two repairs. In the second the third bad
  // reply in a row is past the limit of two, so the turn fails with the count still at 2. The text
  // given to error() is streamed before that reply breaks off.
  const std::vector<Case> cases{
      {{ScriptedClient::error(broken, {"half a "}), ScriptedClient::error(broken), ScriptedClient::reply("Done.")},
       false,
       2},
      {{ScriptedClient::error(broken), ScriptedClient::error(broken), ScriptedClient::error(broken)}, true, 2},
  };
  for (const Case& c : cases) {
    TurnFixture t;
    auto client = std::make_shared<ScriptedClient>(c.steps);
    t.client = client;
    auto result = t.run("Rename it", t.setup());
    ASSERT_TRUE(result);
    EXPECT_EQ(!*result, c.fails);
    if (c.fails) {
      EXPECT_EQ(result->error().message(), "the model's reply could not be used: bad arguments");
    }
    const auto retries = t.log.all<event::Retry>();
    ASSERT_EQ(retries.size(), c.repairs);
    EXPECT_TRUE(retries[0].repair);
    EXPECT_EQ(retries[1].attempt, 2U);
    // The first repair round holds what was streamed, then the correction.
    const auto second = client->requests()[1].messages;
    // Only the recovering case streamed text before it broke off. The model gets that text back in
    // the next request, while the sink is told to withdraw it.
    if (!c.fails) {
      EXPECT_EQ(second[1].content, "half a ");
      EXPECT_EQ(t.log.all<event::TextWithdrawn>()[0].text, "half a ");
    }
    // The correction is second to last because the working state closes the request. It ends with
    // the error's own text in brackets.
    EXPECT_TRUE(second[second.size() - 2].content.starts_with("Your last reply could not be used, so nothing ran."));
    EXPECT_TRUE(second[second.size() - 2].content.ends_with(" (bad arguments)"));
  }
}

TEST(TurnLoop, APlanCallGivesTheNextActions) {
  TurnFixture t;
  // Five lines with five kinds of list mark and one \r\n ending. Four become steps, stripped of
  // mark and line ending; "* ok" yields none.
  auto aux = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::reply(
      "1. Read the issue list\n- Sort by milestone\n* ok\n\u2022 Mark the blockers\r\n2) Write the summary")});
  auto main =
      std::make_shared<ScriptedClient>(std::vector{ScriptedClient::reply("No issue blocks it.\nOne is unknown.")});
  // The plan call goes to aux and the step to main, so the requests of each can be checked apart.
  // The empty environment keeps variables of the machine running the test out of the setup.
  HarnessSetup s = HarnessSetup::make(aux, main, model::MapEnvironment{});
  s.session_id = "chat-1";
  s.planner = true;
  auto result = t.run(kLoopWork, s);
  ASSERT_TRUE(result && *result);
  const std::vector<std::string> steps{"Read the issue list", "Sort by milestone", "Mark the blockers",
                                       "Write the summary"};
  EXPECT_EQ((*result)->research.next_actions, steps);
  // The plan call reports a context and a model_call of its own ahead of the first step, so in
  // such a turn the first context event is not that of a step.
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "context", "model_call", "plan", "step", "context", "text_delta",
                                "model_call", "self_check", "answer"}));
  EXPECT_EQ(t.log.all<event::Plan>()[0].steps, steps);
  EXPECT_EQ(aux->requests()[0].messages[0].content, "Goal: " + std::string(kLoopWork));
  EXPECT_EQ(aux->requests()[0].system, std::string(kDefaultPlanPrompt));
  // The steps reach the model through the working state, the last message of the request.
  EXPECT_TRUE(main->requests()[0].messages.back().content.find("NEXT ACTIONS:\n- Read the issue list") !=
              std::string::npos);
  // The stored state is found under the project's id and the session id set above.
  EXPECT_EQ(t.research->stored(t.project.id, "chat-1")->next_actions, steps);
}

TEST(TurnLoop, ATrivialInputMakesNoPlanCall) {
  TurnFixture t;
  // With no scripted step, aux has nothing to answer with; the planner is on, yet no request may
  // reach it.
  auto aux = std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Step>{});
  auto main = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::reply("Hello.")});
  HarnessSetup s = HarnessSetup::make(aux, main, model::MapEnvironment{});
  s.planner = true;
  t.answered("hello there", s);
  EXPECT_TRUE(aux->requests().empty());
  EXPECT_EQ(t.log.tags().front(), "classified");
}

TEST(TurnLoop, PlanModeHidesChangesAndAsksForAPlan) {
  TurnFixture t;
  t.add(files_adapter());
  // Both actions are asked for from the start, so the absence of files.write below comes from plan
  // mode and not from its never having been loaded.
  t.prompts.start_actions = {"files.read", "files.write"};
  auto mock = t.script(Json::array({loop_step("1. Read the list.\n2. Edit it; nothing changed yet, effects unknown.")}));
  HarnessSetup s = t.setup();
  s.execution_mode = ExecutionMode::plan;
  t.answered(kLoopWork, s);
  const auto request = mock->requests()[0];
  std::vector<std::string> tools;
  for (const auto& loop_tool : request.tools) tools.push_back(loop_tool.name);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "files.read"), tools.end());
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "files.write"), tools.end());
  const std::string& context = request.messages[0].content;
  // The plan-only instruction is placed in front of the person's words, inside the task section.
  EXPECT_TRUE(context.ends_with("== TASK ==\n" + std::string(kPlanOnlyPrefix) + std::string(kLoopWork)));
  EXPECT_EQ(context.find("== CAN BE ADDED =="), std::string::npos);
  // The blank line at the end makes files.read the sole entry: a files.write line before or after
  // it would break the match.
  EXPECT_NE(context.find("== READY TO CALL ==\nAlready loaded; call these directly, without load_action:\n- "
                         "files.read: read a project file\n\n"),
            std::string::npos);
}

TEST(TurnLoop, ABudgetStopFromTheSinkStopsTheTurn) {
  // A task's sink books each model call and cancels the task when its
  // budget is spent; the turn learns of it through its cancel handle.
  TurnFixture t;
  t.add(files_adapter());
  auto scope = CancelScope::make();
  // The sink is called inline, so the cancel lands while the turn is still reporting the model
  // call, before it starts the tool call of that same reply.
  t.log.on_event = [&](const HarnessEvent& e) {
    if (std::holds_alternative<event::ModelCall>(e)) scope->cancel();
  };
  t.script(Json::array({loop_step("", Json::array({loop_tool("files.read", {{"path", "a"}})})), loop_step("never asked")}));
  auto result = t.run(kLoopWork, std::move(t.setup()).with_cancel_handle(scope));
  // A cancelled turn is a value with stopped set, not an error.
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->stopped);
  EXPECT_EQ((*result)->steps, 1U);
  // No tool_call follows model_call, and cancelled takes the place of the answer. The second
  // scripted reply is never used.
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "step", "context", "model_call", "cancelled"}));
}

TEST(TurnLoop, RulesAreReportedAtTheStart) {
  TurnFixture t;
  t.script(Json::array({loop_step("Done.")}));
  // The reference reads back as style@2:brief, and the trailing 1 is the number of rules held
  // back.
  HarnessSetup s = std::move(t.setup()).with_rules(RuleBlock{{RuleRef{"style", 2, "brief"}}, "Be brief.", 1});
  t.answered("Rename it", s);
  // Directly after classified, so the sink learns of the rules before the first step.
  EXPECT_EQ(t.log.tags()[1], "rules");
  const auto rules = t.log.all<event::Rules>()[0];
  EXPECT_EQ(rules.held_back, 1U);
  ASSERT_EQ(rules.applied.size(), 1U);
  EXPECT_EQ(rules.applied[0].text(), "style@2:brief");
}

// The first reply calls files.read before it is in the tool list, and the turn still goes on to a
// second request, where it is listed.
TEST(TurnLoop, AModelThatKeepsItsConversationGetsPreloadedActionsFromTheSecondStep) {
  TurnFixture t;
  t.add(files_adapter());
  auto client = std::make_shared<ScriptedClient>(
      std::vector{ScriptedClient::reply("", {testing::call("c1", "files.read", {{"path", "a"}})}),
                  ScriptedClient::reply("Read it [inv:x].")});
  // Makes the client act as a model that keeps its conversation, the condition under which
  // preloaded actions arrive a step late.
  client->keeps = true;
  t.client = client;
  t.answered("read the project file a.md please", t.setup());
  auto names = [](const model::MockClient::Request& r) {
    std::vector<std::string> out;
    for (const auto& loop_tool : r.tools) out.push_back(loop_tool.name);
    return out;
  };
  const auto requests = client->requests();
  const auto first = names(requests[0]);
  const auto second = names(requests[1]);
  EXPECT_EQ(std::find(first.begin(), first.end(), "files.read"), first.end());
  EXPECT_NE(std::find(second.begin(), second.end(), "files.read"), second.end());
  // READY TO CALL lists it from the first step.
  EXPECT_NE(requests[0].messages[0].content.find("- files.read: read a project file"), std::string::npos);
}

// Project memory whose text changes once, after `stable` readings.
class MemoryThatChangesOnce final : public ProjectMemories {
 public:
  explicit MemoryThatChangesOnce(int stable) : stable_(stable) {}
  std::expected<std::vector<ProjectMemory>, RuntimeError> list(std::string_view) const override {
    ProjectMemory m;
    m.id = "m1";
    m.topic = "release issues";
    // Counts the reading before comparing: with stable_ at 2, readings 1 and 2 give the old text
    // and every later one the new.
    m.body = ++reads_ <= stable_ ? "old correction" : "new correction";
    m.state = memory_state::Active{};
    return std::vector{m};
  }
  // Refuses every proposal; the test depends on readings alone.
  std::expected<ProjectMemory, std::string> propose(std::string_view, std::string_view, std::string_view,
                                                    std::string_view,
                                                    const std::optional<std::string>&) const override {
    return std::unexpected(std::string("no"));
  }

 private:
  int stable_;
  // Mutable because list() is const and still has to count its calls.
  mutable int reads_ = 0;
};

TEST(TurnLoop, AMemoryChangeDropsTheStepAndTheNextOneCarriesTheNewText) {
  TurnFixture t;
  // Read at the set-up and for the first request; changed when the first call checks it.
  t.services.memories = std::make_shared<MemoryThatChangesOnce>(2);
  // One reply is enough for two steps, because the first step is dropped before the model is
  // asked.
  auto client = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::reply("No blockers.\nUnknown: 1.")});
  t.client = client;
  const TurnOutcome out = t.answered(kLoopWork, t.setup());
  // The dropped step still counts: two steps against one request. It leaves its step and context
  // events in the log but no model_call.
  EXPECT_EQ(out.steps, 2U);
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "step", "context", "step", "context", "text_delta", "model_call",
                                "self_check", "answer"}));
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_NE(requests[0].messages[0].content.find("new correction"), std::string::npos);
  EXPECT_NE(requests[0].messages[0].content.find("== PROJECT MEMORY =="), std::string::npos);
}

// A calendar service that is connected once asked: its acquisition brings
// the adapter of calendar.events.
class CalendarSource final : public CapabilitySource {
 public:
  std::string find(std::string_view, std::stop_token) override { return "Calendar is not connected."; }
  std::string propose(std::string_view, std::stop_token) override { return "Connecting it opens a sign-in."; }
  // When allowed is false no adapter is handed over, so the turn gains no action. Otherwise the
  // text names the new action for the model and the adapter makes it callable.
  AcquireOutcome acquire(std::string_view, bool allowed, std::stop_token) override {
    if (!allowed) return {.text = "The person did not connect Calendar.", .adapters = {}, .acquired = false};
    return {.text = "Calendar is connected. Its tools are ready to call: calendar.events.",
            .adapters = {adapter},
            .acquired = true};
  }
  bool has_connectable() const override { return true; }
  std::optional<std::string> connectable_note() const override { return "- calendar: your events"; }
  bool knows(std::string_view name) const override { return name == "calendar"; }

  // One adapter for the life of the source: acquire() hands out this same instance, so the test
  // can read its call count after the turn.
  std::shared_ptr<qiv::runtime::testing::TestAdapter> adapter = std::make_shared<qiv::runtime::testing::TestAdapter>(
      "calendar", std::vector{loop_action("calendar.events", RiskTier::read, "list the events of a day")},
      [](std::string_view, const Json&, const CallContext&) -> ToolResult {
        ToolOutput out;
        out.value = Json::object({{"events", Json::array({"stand-up", "review"})}});
        return out;
      });
};

TEST(TurnLoop, AnActionAcquiredMidTurnIsOfferedAndRunsFromTheNextStep) {
  using qiv::runtime::testing::RecordingGuard;
  struct Case {
    std::string_view what;
    // The engine the turn is handed, made from the fixture's registered one.
    std::function<std::shared_ptr<Engine>(TurnFixture&, const std::shared_ptr<RecordingGuard>&)> engine;
    // Whether the guard was installed on the engine and must therefore have recorded events.
    bool guarded;
  };
  const std::vector<Case> cases{
      {"the registered engine", [](TurnFixture& t, const auto&) { return t.engine; }, false},
      {"an engine over the turn's fixed list",
       [](TurnFixture& t, const auto&) { return t.engine->with_adapters(t.engine->all_adapters()); }, false},
      {"an engine with a guard installed",
       [](TurnFixture& t, const auto& guard) {
         // The guard sits on the engine the turn is handed, so its record shows whether calls to
         // an action acquired later still pass through it.
         auto engine = t.engine->with_adapters(t.engine->all_adapters());
         engine->add_guard(guard);
         return engine;
       },
       true},
  };
  // A lambda for each case, because a failed ASSERT_ returns only from the lambda and the
  // remaining cases still run.
  auto check = [](const Case& c) {
    TurnFixture t;
    t.add(files_adapter());
    auto calendar = std::make_shared<CalendarSource>();
    t.prompts.capabilities = calendar;
    auto guard = std::make_shared<RecordingGuard>();
    // Must come after t.add: each maker starts from the fixture's engine, and two of them take its
    // adapter list as it is at this moment.
    t.engine = c.engine(t, guard);
    auto client = std::make_shared<ScriptedClient>(
        std::vector{ScriptedClient::reply("", {testing::call("c1", "acquire_capability", {{"need", "calendar"}})}),
                    ScriptedClient::reply("", {testing::call("c2", "calendar.events", {{"day", "today"}})}),
                    ScriptedClient::reply("Today: stand-up and review [inv:x].")});
    t.client = client;
    HarnessSetup s = t.setup();
    // With this set the acquisition goes through although the test scripts no approval; acquire()
    // must be given allowed as true to hand over the adapter.
    s.acquire_unasked = true;
    const TurnOutcome out = t.answered(kLoopWork, s);

    // Offered from the step after the acquisition; its result, not the
    // unknown-tool text, answers the call.
    const auto requests = client->requests();
    ASSERT_EQ(requests.size(), 3U);
    const auto offers = [](const model::MockClient::Request& r) {
      return std::ranges::any_of(r.tools, [](const model::ToolDef& d) { return d.name == "calendar.events"; });
    };
    EXPECT_FALSE(offers(requests[0]));
    EXPECT_TRUE(offers(requests[1]));
    const auto& answered = requests[2].messages;
    // Looks the message up by call id, which holds wherever the earlier rounds put it in the
    // request.
    const auto result = std::ranges::find_if(answered, [](const ChatMessage& m) { return m.tool_call_id == "c2"; });
    ASSERT_NE(result, answered.end());
    EXPECT_EQ(result->content.find("unknown tool"), std::string::npos) << result->content;
    EXPECT_NE(result->content.find("calendar.events"), std::string::npos);
    // The guard of the engine the turn was handed still sees the call.
    EXPECT_EQ(!guard->events().empty(), c.guarded);

    EXPECT_EQ(calendar->adapter->calls.load(), 1);
    // Had the call been judged by the actions present at the start of the turn, calendar.events
    // would be listed here.
    EXPECT_TRUE(out.unknown_calls.empty());
    // The model made two calls, but the acquisition leaves no invocation and no ToolResult event,
    // so both counts are 1.
    EXPECT_EQ(out.cited.size(), 1U);
    const auto results = t.log.all<event::ToolResult>();
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].action, "calendar.events");
    EXPECT_TRUE(results[0].ok);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

}  // namespace
}  // namespace qiv::runtime::harness

namespace qiv::runtime::harness {
namespace {

TEST(FirstRequestReport, EqualsTheContextEventOfTheTurnsFirstStepAndWritesNothing) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<Goal> unfinished;
    std::optional<std::string> conversation;
  };
  // The second case adds an unfinished request and a conversation, so the report must count those
  // parts of the context as the turn does.
  const std::vector<Case> cases = {
      {"plain", "What is six times seven?", std::nullopt, std::nullopt},
      {"resumed", "go on with the files please and read every one of them carefully before you change them",
       Goal{.request = "tidy the notes folder", .follow_ups = {"keep the drafts"}, .earlier = 1},
       "Person: tidy the notes\nReply: started"},
  };
  for (const Case& c : cases) {
    TurnFixture t;
    t.add(files_adapter());
    // This reply serves the turn below; the report asks no model and leaves it unused.
    t.script(Json::array({loop_step("Done.")}));
    HarnessSetup s = t.setup();
    if (c.unfinished) s = std::move(s).with_unfinished_request(*c.unfinished);
    if (c.conversation) s = std::move(s).with_conversation(*c.conversation);

    // Taken before the turn, on the same setup and services, so a write or an event caused by the
    // report would show in the two checks that follow.
    auto report = first_request_report(c.input, s, t.engine, t.prompts, t.project.id, t.services);
    ASSERT_TRUE(report.has_value()) << c.name << ": " << report.error().message();
    EXPECT_TRUE(t.log.events().empty()) << c.name;
    EXPECT_EQ(t.research->store_count(), 0) << c.name;

    t.answered(c.input, s);
    const auto contexts = t.log.all<event::Context>();
    ASSERT_FALSE(contexts.empty()) << c.name;
    // The first context event belongs to the first step because no plan call runs here; a plan
    // call would put its own in front.
    EXPECT_EQ(contexts.front().report, *report) << c.name;
    // Rules out two empty reports passing as equal.
    EXPECT_GT(report->total, 0U) << c.name;
  }
}

// The report has the same precondition as a turn and returns an error when it is not met.
TEST(FirstRequestReport, WithoutAResearchServiceItFails) {
  TurnFixture t;
  t.script(Json::array({loop_step("Done.")}));
  t.services.research.reset();
  EXPECT_FALSE(first_request_report("hello", t.setup(), t.engine, t.prompts, t.project.id, t.services).has_value());
}

}  // namespace
}  // namespace qiv::runtime::harness
