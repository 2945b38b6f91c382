// The agents tools a task's turn is offered, byte for byte.
#include <gtest/gtest.h>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/agent_tools/catalogue.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

// Writes each descriptor as the JSON text that the constants below hold, so a changed key order or
// an added default fails a test just as a changed word does.
std::vector<std::string> texts(const std::vector<runtime::ActionDescriptor>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(rec::write_text(t));
  return out;
}

// `output_schema` and `reuse` appear although no builder in the catalogue sets them, so these
// texts also pin the defaults that come with ActionDescriptor::make.
constexpr const char* kCreate =
    R"J({"name":"agents.create","summary":"create a persistent colleague with inherited permissions; use agents.start for its first brief","risk":"observe","input_schema":{"type":"object","required":["name","role"],"properties":{"name":{"type":"string","description":"short lowercase name"},"role":{"type":"string"},"model":{"type":"string","description":"provider:model (account allowed); omitted inherits this turn"},"reasoning":{"type":"string","description":"supported effort; omitted inherits unless model changes"},"instructions":{"type":"string","description":"role instructions only; no conversation transcript"}}},"output_schema":{"type":"object"},"reuse":"auto"})J";
// With no start targets the name list is empty, and nothing stands between the colon and the
// suffix. results_return is false here, so no `ends_with_short_reply` key is written.
constexpr const char* kStartNoTargets =
    R"J({"name":"agents.start","summary":"start an independent conversation with a colleague","risk":"observe","input_schema":{"type":"object","required":["to","objective"],"properties":{"to":{"type":"string","description":"the agent's name: ; also agents you created"},"objective":{"type":"string","maxLength":8000,"description":"self-contained brief; returns immediately, no waiting or automatic reply"},"context":{"type":"string","maxLength":16000,"description":"necessary information only; the recipient does not see your transcript"}}},"output_schema":{"type":"object"},"reuse":"auto"})J";
// Belongs to the may_create case, hence the suffix about created agents.
constexpr const char* kMessageNoTargets =
    R"J({"name":"agents.message","summary":"send a short note to another agent; to give it work, use agents.start","risk":"observe","input_schema":{"type":"object","required":["to","text"],"properties":{"to":{"type":"string","description":"the agent's name: ; also agents you created"},"text":{"type":"string"}}},"output_schema":{"type":"object"},"reuse":"auto"})J";
// kThree gives bob, alice, carol and the text lists alice, bob, carol: the list is sorted by name.
constexpr const char* kStartThree =
    R"J({"name":"agents.start","summary":"start an independent conversation with a colleague","risk":"observe","input_schema":{"type":"object","required":["to","objective"],"properties":{"to":{"type":"string","description":"the agent's name: alice (Researcher), bob, carol; also agents you created"},"objective":{"type":"string","maxLength":8000,"description":"self-contained brief; returns immediately, no waiting or automatic reply"},"context":{"type":"string","maxLength":16000,"description":"necessary information only; the recipient does not see your transcript"}}},"output_schema":{"type":"object"},"reuse":"auto"})J";
// Differs from kStartThree in two places, the objective's description and the trailing
// `ends_with_short_reply`, and both follow from results_return.
constexpr const char* kStartThreeReturning =
    R"J({"name":"agents.start","summary":"start an independent conversation with a colleague","risk":"observe","input_schema":{"type":"object","required":["to","objective"],"properties":{"to":{"type":"string","description":"the agent's name: alice (Researcher), bob, carol; also agents you created"},"objective":{"type":"string","maxLength":8000,"description":"self-contained brief; returns immediately; when every colleague you started has finished, their results come back to this chat and you continue"},"context":{"type":"string","maxLength":16000,"description":"necessary information only; the recipient does not see your transcript"}}},"output_schema":{"type":"object"},"reuse":"auto","ends_with_short_reply":true})J";
// may_create is false in the cases that use this text, so the recipient's description stops at
// carol.
constexpr const char* kMessageThree =
    R"J({"name":"agents.message","summary":"send a short note to another agent; to give it work, use agents.start","risk":"observe","input_schema":{"type":"object","required":["to","text"],"properties":{"to":{"type":"string","description":"the agent's name: alice (Researcher), bob, carol"},"text":{"type":"string"}}},"output_schema":{"type":"object"},"reuse":"auto"})J";
// The enum keeps the configured order, zed before amy, where the start list would be sorted. The
// label z given for zed appears nowhere.
constexpr const char* kDelegateZedAmy =
    R"J({"name":"agents.delegate","summary":"hand a self-contained task to another agent and get its result; independent tasks can be delegated in one reply and run in parallel","risk":"observe","input_schema":{"type":"object","required":["to","objective"],"properties":{"to":{"type":"string","enum":["zed","amy"]},"objective":{"type":"string","description":"what the agent must achieve"},"context":{"type":"string","description":"only what it needs to know; it does not see your conversation"},"artifacts":{"type":"array","items":{"type":"string"},"description":"art:<id> of artifacts it may use"},"wait":{"type":"boolean","description":"wait for the result (default true); false returns the task id at once"}}},"output_schema":{"type":"object"},"reuse":"auto"})J";
// `tasks` has no description because strings_property is called without one; `artifacts` in the
// delegate text shows the form with one.
constexpr const char* kWait =
    R"J({"name":"agents.wait","summary":"wait for delegated tasks and get their results","risk":"observe","input_schema":{"type":"object","required":["tasks"],"properties":{"tasks":{"type":"array","items":{"type":"string"}}}},"output_schema":{"type":"object"},"reuse":"auto"})J";
// Apart from the enum, only `wait` differs from kDelegateZedAmy: it now has const and default
// true, and it must still come last after being replaced.
constexpr const char* kExecutionDelegate =
    R"J({"name":"agents.delegate","summary":"hand a self-contained task to another agent and get its result; independent tasks can be delegated in one reply and run in parallel","risk":"observe","input_schema":{"type":"object","required":["to","objective"],"properties":{"to":{"type":"string","enum":["bob"]},"objective":{"type":"string","description":"what the agent must achieve"},"context":{"type":"string","description":"only what it needs to know; it does not see your conversation"},"artifacts":{"type":"array","items":{"type":"string"},"description":"art:<id> of artifacts it may use"},"wait":{"type":"boolean","const":true,"default":true,"description":"wait for the delegated task's result"}}},"output_schema":{"type":"object"},"reuse":"auto"})J";
// Only the summary differs from kWait; the input schema is the shared one.
constexpr const char* kExecutionWait =
    R"J({"name":"agents.wait","summary":"read results from tasks delegated by this execution","risk":"observe","input_schema":{"type":"object","required":["tasks"],"properties":{"tasks":{"type":"array","items":{"type":"string"}}}},"output_schema":{"type":"object"},"reuse":"auto"})J";

// One candidate for each kind of label: empty, different from the name, and equal to the name but
// for letter case. Only the second kind is shown in parentheses.
const std::vector<AgentCandidate> kThree = {{"bob", ""}, {"alice", "Researcher"}, {"carol", "CAROL"}};

// Each row compares the whole list of texts, so a missing, extra or reordered tool fails as surely
// as a changed byte.
TEST(AgentToolCatalogue, EachConfigurationOffersItsToolsByteForByte) {
  struct Case {
    const char* what;
    AgentToolConfig config;
    std::vector<std::string> want;
  };
  AgentToolConfig creating;
  creating.may_create = true;
  AgentToolConfig three;
  three.start_targets = kThree;
  // Copied from `three`, which leaves results_return as the only difference between the two rows.
  AgentToolConfig returning = three;
  returning.results_return = true;
  AgentToolConfig delegating;
  delegating.delegate_targets = {{"zed", "z"}, {"amy", ""}};
  // Turns on every group but the schedule tools, to check the order across groups; the wording of
  // the tools is pinned by the smaller cases.
  AgentToolConfig all = delegating;
  all.may_create = true;
  all.start_targets = kThree;
  // The schedule tools need a live orchestrator; this one never lived.
  AgentToolConfig scheduling;
  // Both tools are offered, so the empty result wanted below can come only from the failed lock.
  scheduling.schedule_offer = ScheduleOffer{true, true, false};
  const Case cases[] = {
      {"nothing", {}, {}},
      {"may_create alone", creating, {kCreate, kStartNoTargets, kMessageNoTargets}},
      {"start targets", three, {kStartThree, kMessageThree}},
      {"results return", returning, {kStartThreeReturning, kMessageThree}},
      {"delegate targets in their order", delegating, {kDelegateZedAmy, kWait}},
      {"schedule offer of a gone orchestrator", scheduling, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(agent_tool_catalogue(c.config)), c.want) << c.what;

  auto names = texts(agent_tool_catalogue(all));
  // Must stop the test on failure, since the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(names.size(), 5u);
  // Comparing prefixes works because `name` is the first key written.
  EXPECT_TRUE(names[0].starts_with(R"({"name":"agents.create")"));
  EXPECT_TRUE(names[1].starts_with(R"({"name":"agents.start")"));
  EXPECT_TRUE(names[2].starts_with(R"({"name":"agents.delegate")"));
  EXPECT_TRUE(names[3].starts_with(R"({"name":"agents.wait")"));
  EXPECT_TRUE(names[4].starts_with(R"({"name":"agents.message")"));
  // The same three start targets gave kMessageThree, which has no suffix, when may_create was off.
  EXPECT_NE(names[4].find("carol; also agents you created"), std::string::npos) << "may_create adds the suffix";
}

TEST(AgentToolCatalogue, AnExecutionOffersOnlyWaitingDelegation) {
  const std::vector<AgentCandidate> bob = {{"bob", "reviews"}};
  // The empty weak pointer is enough here: the catalogue locks the orchestrator only for a
  // schedule offer, and an execution makes none.
  EXPECT_EQ(texts(execution_agent_tool_catalogue(bob, {})), (std::vector<std::string>{kExecutionDelegate, kExecutionWait}));
  // Without delegate targets agents.wait disappears as well, since both are added under one
  // condition.
  EXPECT_TRUE(execution_agent_tool_catalogue({}, {}).empty());
}

// The fixture supplies open(); the plain tests above do without it because none of them needs a
// live orchestrator.
class AgentToolCatalogueSchedules : public testing::OrchFixture {};

TEST_F(AgentToolCatalogueSchedules, ALiveOrchestratorAddsTheOfferedScheduleToolsToTheProjectsCatalogue) {
  // `orch` must stay in scope to the end of the test. The config holds only a weak pointer, so
  // releasing this one early could leave both catalogues empty.
  auto orch = open();
  ASSERT_TRUE(orch);
  AgentToolConfig config;
  config.agent = "ana";
  config.orchestrator = orch;
  // Offers unschedule alone; the second offer below flips all three flags, so each schedule tool
  // is seen by itself.
  config.schedule_offer = ScheduleOffer{false, true, true};
  auto tools = agent_tool_catalogue(config);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "agents.unschedule");
  // The summary carries the current schedules, and none has been made in this test.
  EXPECT_TRUE(tools[0].summary.ends_with("Nothing is scheduled.")) << tools[0].summary;

  config.schedule_offer = ScheduleOffer{true, false, false};
  tools = agent_tool_catalogue(config);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "agents.schedule");
  // The phrase promises an answer in the calling agent's chat, so it depends on config.agent being
  // passed into the schedule context.
  EXPECT_NE(tools[0].summary.find("; each run's answer arrives in this chat as your next message."), std::string::npos)
      << "the project catalogue always names the calling agent";
  // This offer has auto_approve false, and the tool then counts as a mutation that asks each time.
  EXPECT_EQ(tools[0].risk, RiskTier::mutate);
  EXPECT_TRUE(tools[0].ask_each_time);
}

}  // namespace
}  // namespace qiv::orchestrate
