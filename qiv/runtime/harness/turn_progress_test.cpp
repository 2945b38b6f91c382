// Progress control through whole turns: tool steps that gather nothing new
// draw one nudge at the third and the final answer at the fifth.
#include <gtest/gtest.h>

#include "qiv/runtime/harness/turn_test_support.hpp"

namespace qiv::runtime::harness {
namespace {

using testing::ScriptedClient;
using testing::TurnFixture;

constexpr std::string_view kProgressWork =
    "Find out which of the services in the project still depend on the old queue and list them for me";
constexpr std::string_view kNudge =
    "You have gathered no new evidence for several steps. Either call load_action(name) and then a concrete action "
    "to produce evidence, or stop now and give your best grounded answer. Do not repeat discovery calls you have "
    "already made.";

// A step that gathers nothing: a call of a tool nobody offers.
ScriptedClient::Step idle(int n) {
  return ScriptedClient::reply("", {testing::call("c" + std::to_string(n), "queue.scan", {{"n", n}})});
}

TEST(TurnProgress, ANudgeAtTheThirdIdleStepAndTheAnswerAtTheFifth) {
  TurnFixture t;
  std::vector<ScriptedClient::Step> steps;
  for (int i = 1; i <= 5; ++i) steps.push_back(idle(i));
  steps.push_back(ScriptedClient::reply("No service could be checked; which depend on it is unknown."));
  auto client = std::make_shared<ScriptedClient>(steps);
  t.client = client;
  const TurnOutcome out = t.answered(kProgressWork, t.setup());

  EXPECT_TRUE(out.forced);
  EXPECT_EQ(out.steps, 5U);
  const auto stalls = t.log.all<event::Stall>();
  ASSERT_EQ(stalls.size(), 2U);
  EXPECT_EQ(stalls[0].idle_steps, 3U);
  EXPECT_FALSE(stalls[0].stopped);
  EXPECT_EQ(stalls[1].idle_steps, 5U);
  EXPECT_TRUE(stalls[1].stopped);
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 6U);
  // The third step's round ends with the nudge; the sixth request is the closing call.
  const auto& fourth = requests[3].messages;
  EXPECT_EQ(fourth[fourth.size() - 2].content, kNudge);
  EXPECT_TRUE(requests[5].tools.empty());
  EXPECT_EQ(out.metrics.model_calls.at("synthesize"), 1U);
}

TEST(TurnProgress, AMessageFromThePersonCountsAsProgress) {
  TurnFixture t;
  auto queue = std::make_shared<SteerQueue>();
  std::vector<ScriptedClient::Step> steps;
  for (int i = 1; i <= 4; ++i) steps.push_back(idle(i));
  steps.push_back(ScriptedClient::reply("Nothing found.\nWhich services depend on it is unknown."));
  t.client = std::make_shared<ScriptedClient>(steps);
  int calls = 0;
  t.log.on_event = [&](const HarnessEvent& e) {
    if (std::holds_alternative<event::ModelCall>(e) && ++calls == 2) queue->push("the billing service too");
  };
  const TurnOutcome out = t.answered(kProgressWork, std::move(t.setup()).with_steering_queue(queue));
  // Idle, steered (reset), idle, idle: never three in a row.
  EXPECT_TRUE(t.log.all<event::Stall>().empty());
  EXPECT_FALSE(out.forced);
  EXPECT_EQ(out.steered, (std::vector<std::string>{"the billing service too"}));
}

}  // namespace
}  // namespace qiv::runtime::harness
