// A whole turn in a project with its own instruction file and a bound rule
// set: what the model is sent, what the turn reports, and the rules tools.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "qiv/runtime/engine/turn_rules.hpp"
#include "qiv/runtime/harness/turn_loop.hpp"
#include "qiv/runtime/harness/turn_test_support.hpp"

namespace qiv::runtime::harness {
namespace {

using testing::ScriptedClient;
using testing::TurnFixture;

// The last field of a rule steers both tests: s1, marked true, is expected even for the input
// "deploy", while brief and tests, marked false, are expected only for an input that carries their
// words.
const std::vector<RuleSet> kRulesSets{
    RuleSet{"style", 2, "", {{"brief", "Keep replies brief", {}, false}, {"tests", "Run the tests", {}, false}}},
    RuleSet{"sec", 1, "", {{"s1", "Never commit secrets", {"security"}, true}}}};

// Files the rules tools under standards and nothing under mail, so the capability index has one
// entry with actions and one without.
class StandardsClassifier final : public CapabilityClassifier {
 public:
  std::vector<std::string> capabilities_of(const ActionDescriptor& d) const override {
    if (d.name.starts_with("rules.")) return {"standards"};
    return {};
  }
};

// Runs two model steps, a rules.lookup call and then the answer, and checks the system text, the
// rule block in the first message, the order of events and the lookup's result in the second
// request.
TEST(TurnRules, ProjectNotesAndBoundRulesReachTheTurn) {
  TurnFixture t;
  const std::filesystem::path folder = *t.project.workspace;
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // turn_rules_build reads the folder.
  std::ofstream(folder / "AGENTS.md") << "Run make before you answer.\n";

  // Holds the words "brief" and "tests", so both unmarked rules should apply and held_back should
  // be 0.
  const std::string input = "brief check of the tests";
  TurnRules rules = turn_rules_build(kRulesSets, folder, input, default_project_notes_names());
  ASSERT_TRUE(rules.block);
  ASSERT_TRUE(rules.tools);
  t.add(rules.tools);

  // One reply for each expected step. A plan call would take one of them, so the request count of
  // 2 below also shows that no plan was asked for.
  auto client = std::make_shared<ScriptedClient>(std::vector{
      ScriptedClient::reply("", {testing::call("c1", "rules.lookup", {{"query", "secrets"}})}),
      ScriptedClient::reply("Checked the rules [inv:x].")});
  t.client = client;
  HarnessSetup setup = std::move(t.setup()).with_rules(*rules.block);
  // No adapter offers an action for mail, which must make the index call it not available instead
  // of leaving it out.
  setup.capability_catalog = {{"standards", "the project's rules"}, {"mail", "send mail"}};
  setup.capability_classifier = std::make_shared<StandardsClassifier>();
  t.answered(input, setup);

  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].system,
            "You are a careful agent.\n\n" + std::string(kActThroughToolsParagraph) +
                "\n\nCapabilities (reason about what information the task needs, then load the actions that serve "
                "it):\n- standards \u2014 the project's rules: rules.get, rules.lookup\n- mail \u2014 send mail: NOT "
                "AVAILABLE \u2014 call propose_capability(\"mail\") to see if it can be acquired\n");
  // The heading names the sets in the order they were bound, style before sec, but the rules start
  // with s1 from the second set. The project's own notes come before both.
  const std::string block =
      "== RULES ==\nFrom the project's own file AGENTS.md (written for this project, not by QIV). Follow it where it "
      "applies to this task; the person's request comes first.\n\nRun make before you answer.\n\nFollow these rules "
      "(style v2, sec v1):\n- [s1] Never commit secrets\n- [brief] Keep replies brief\n- [tests] Run the tests";
  EXPECT_NE(requests[0].messages[0].content.find(block), std::string::npos) << requests[0].messages[0].content;

  // Only the first two tags are pinned, because TurnRun::start emits them before any model call;
  // later events may change without breaking this test.
  const auto tags = t.log.tags();
  ASSERT_GE(tags.size(), 2U);
  EXPECT_EQ(tags[0], "classified");
  EXPECT_EQ(tags[1], "rules");
  const auto reported = t.log.all<event::Rules>();
  ASSERT_EQ(reported.size(), 1U);
  // The notes file is reported like a rule, with version 0 and the section name as its id.
  EXPECT_EQ(reported[0].applied, (std::vector<RuleRef>{{"AGENTS.md", 0, "intro"},
                                                       {"sec", 1, "s1"},
                                                       {"style", 2, "brief"},
                                                       {"style", 2, "tests"}}));
  EXPECT_EQ(reported[0].held_back, 0U);

  // The model's lookup ran and its answer reached the next request.
  const auto results = t.log.all<event::ToolResult>();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[0].action, "rules.lookup");
  bool answered = false;
  for (const auto& m : requests[1].messages) {
    answered = answered || m.content.find("rules.lookup: 1 rules: [s1] Never commit secrets") != std::string::npos;
  }
  EXPECT_TRUE(answered);
}

TEST(TurnRules, WithoutABoundSetOnlyTheNotesAndNoTools) {
  qiv::testing::TempDir dir;
  dir.write("AGENTS.md", "Be careful.");
  TurnRules none = turn_rules_build({}, dir.path(), "x", default_project_notes_names());
  ASSERT_TRUE(none.block);
  EXPECT_EQ(none.block->applied, (std::vector<RuleRef>{{"AGENTS.md", 0, "intro"}}));
  EXPECT_FALSE(none.tools);
  EXPECT_FALSE(turn_rules_build({}, std::nullopt, "x", default_project_notes_names()).block);

  // A task's turn: bound rules and tools, the project's file never read.
  TurnRules task = turn_rules_build(kRulesSets, std::nullopt, "deploy", default_project_notes_names());
  ASSERT_TRUE(task.block);
  EXPECT_EQ(task.block->applied, (std::vector<RuleRef>{{"sec", 1, "s1"}}));
  // "deploy" shares no word with brief or tests, so both are held back. The tools still cover both
  // sets, which keeps held-back rules within the model's reach.
  EXPECT_EQ(task.block->held_back, 2U);
  ASSERT_TRUE(task.tools);
  EXPECT_EQ(task.tools->sets().size(), 2U);
}

// An adapter whose health check waits until it is stopped.
class HangingHealth final : public ToolAdapter {
 public:
  std::string namespace_name() const override { return "slow"; }
  std::vector<ActionDescriptor> descriptors() const override {
    ActionDescriptor d = ActionDescriptor::make("slow.read", "reads slowly", RiskTier::read);
    d.capabilities = {"reading"};
    return {d};
  }
  AdapterHealth health(std::stop_token stop) const override {
    testing::block_until_stopped(entered, stop);
    return {};
  }
  ToolResult call(std::string_view, const Json&, const CallContext&) const override { return ToolOutput{}; }
  // Mutable because health is const; the test's second thread waits on it to know that the check
  // is under way.
  mutable testing::Signal entered;
};

// The health check is asked while prepare builds the capability index. The cancel must break that
// wait, and the turn must then end as stopped, with the scripted reply unused.
TEST(TurnStart, AStopWhileAnAdapterHealthHangsEndsTheTurnBeforeAnyModelCall) {
  TurnFixture t;
  auto slow = std::make_shared<HangingHealth>();
  t.add(slow);
  auto client = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::reply("never asked")});
  t.client = client;
  auto scope = CancelScope::make();
  HarnessSetup setup = std::move(t.setup()).with_cancel_handle(scope);
  setup.capability_catalog = {{"reading", "read things"}};
  // Cancelling only after the health check has been entered makes the stop land inside the hanging
  // call; an earlier cancel would end the turn by another path and prove nothing about this one.
  std::thread stopper([&] {
    if (slow->entered.wait()) scope->cancel();
  });
  auto result = t.run("read it", setup);
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  stopper.join();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->stopped);
  EXPECT_TRUE(client->requests().empty());
  EXPECT_EQ(t.log.tags(), (std::vector<std::string>{"classified", "cancelled"}));
}

}  // namespace
}  // namespace qiv::runtime::harness
