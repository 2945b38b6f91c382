/*
 * Checks the defaults, environment readings and keep-or-drop rules of a turn's setup and prompt
 * set, and the limits of the queue that holds messages for a turn. Setups come from one helper
 * that passes a mock client and an in-memory environment, so the QIV_ variables of the machine
 * running the tests do not reach them. Expected values are literals, byte counts of the prompt
 * texts included, so changing a default or a text means changing it here too. The queue tests use
 * no setup.
 */
#include "qiv/runtime/harness/turn_setup_record.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <thread>

#include "qiv/model/mock.hpp"

namespace qiv::runtime::harness {
namespace {

// One mock client fills both model roles; these tests only read the setup and run no turn.
HarnessSetup fresh(const model::MapEnvironment& env = {}) {
  auto client = std::make_shared<model::MockClient>(model::MockSetup{});
  return HarnessSetup::make(client, client, env);
}

TEST(TurnSetupRecord, DefaultsOfANewSetup) {
  const HarnessSetup s = fresh();
  EXPECT_EQ(s.max_steps, 40U);
  EXPECT_EQ(s.preload_count, 2U);
  EXPECT_TRUE(s.ready_list);
  EXPECT_FALSE(s.context_budget_override);
  EXPECT_TRUE(s.critic);
  EXPECT_TRUE(s.short_reply_check);
  EXPECT_FALSE(s.planner);
  EXPECT_FALSE(s.changes_preapproved);
  EXPECT_FALSE(s.offer_present);
  EXPECT_EQ(s.execution_mode, ExecutionMode::manual);
  EXPECT_EQ(s.retry_policy, model::RetryPolicy{});
}

TEST(TurnSetupRecord, DefaultPromptSet) {
  const PromptSet set = default_turn_settings(model::MapEnvironment{{"QIV_WHOLE_RESULT_TOKENS", "+12"}});
  // Sizes are bytes, not characters: the dashes in the plan prompt and the ellipsis in the
  // synthesis prompt take three bytes each in UTF-8.
  EXPECT_EQ(set.instructions.size(), 1396U);
  EXPECT_TRUE(set.instructions.ends_with("can do."));
  EXPECT_EQ(set.instructions.substr(set.instructions.find('\n'), 11), "\n\nMethod:\n-");
  EXPECT_EQ(std::count(set.instructions.begin(), set.instructions.end(), '\n'), 8);
  EXPECT_EQ(set.plan_prompt.size(), 294U);
  EXPECT_EQ(set.critic_prompt.size(), 238U);
  EXPECT_EQ(set.synthesis_prompt.size(), 296U);
  EXPECT_EQ(set.trivial_markers, (std::vector<std::string>{"why", "how does", "how is", "compare", " and ", " then ",
                                                            "explain", "investigate", "analyze"}));
  EXPECT_EQ(set.distill.whole_result_tokens, 12U);
  EXPECT_TRUE(set.distill.structured);
  // Not a number, negative, and one past the 32-bit maximum: each gives 0, the same as an unset
  // variable.
  for (std::string_view bad : {"abc", "-3", "4294967296"}) {
    EXPECT_EQ(default_turn_settings(model::MapEnvironment{{"QIV_WHOLE_RESULT_TOKENS", std::string(bad)}})
                  .distill.whole_result_tokens,
              0U)
        << bad;
  }
  EXPECT_EQ(default_turn_settings(model::MapEnvironment{}).distill.whole_result_tokens, 0U);
}

TEST(TurnSetupRecord, EnvironmentReadings) {
  struct Case {
    std::optional<std::string> preload;
    std::uint64_t count;
  };
  // "0" is a real count and not a reason to fall back; a lone "+" has no digits, and the twenty
  // nines exceed the 64-bit maximum of 18446744073709551615.
  const Case preload[] = {{"+3", 3},        {"0", 0}, {"-1", 2}, {"+", 2}, {"3x", 2}, {"99999999999999999999", 2},
                          {std::nullopt, 2}};
  for (const Case& c : preload) {
    model::MapEnvironment env;
    // An empty optional leaves the variable out of the map, which is a different case from setting
    // it to an empty string.
    if (c.preload) env.set("QIV_PRELOAD_ACTIONS", *c.preload);
    EXPECT_EQ(fresh(env).preload_count, c.count) << c.preload.value_or("unset");
  }
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"0", false}, {"00", true}, {"false", true}, {"", true}, {"1", true}}) {
    model::MapEnvironment env{{"QIV_READY_LIST", value}};
    EXPECT_EQ(fresh(env).ready_list, on) << value;
  }
  EXPECT_EQ(fresh(model::MapEnvironment{{"QIV_CTX_BUDGET", "9000"}}).context_budget_override, 9000U);
  // 4294967296 is 2^32, one more than 32 bits hold, so there is no override rather than a wrapped
  // 0.
  EXPECT_EQ(fresh(model::MapEnvironment{{"QIV_CTX_BUDGET", "4294967296"}}).context_budget_override, std::nullopt);
  EXPECT_EQ(fresh(model::MapEnvironment{{"QIV_MODEL_RETRIES", "1"}}).retry_policy.max_retries, 1U);
}

TEST(TurnSetupRecord, BuildersKeepOrDropWhatTheyAreGiven) {
  HarnessSetup s = fresh().with_conversation("earlier").with_skills("skills");
  EXPECT_EQ(s.conversation, "earlier");
  // The builders are &&-qualified, so a named setup must be moved in and the result assigned back.
  s = std::move(s).with_conversation(" \n\t ").with_skills("");
  EXPECT_FALSE(s.conversation);  // the earlier value is dropped
  EXPECT_FALSE(s.skills);
  s = std::move(s).with_conversation("  kept as given ");
  EXPECT_EQ(s.conversation, "  kept as given ");

  // No rule applied but two held back: the block stays, while its empty text makes rules_text()
  // give none.
  s = std::move(s).with_rules(RuleBlock{{}, "", 2});
  ASSERT_TRUE(s.rule_block);
  EXPECT_FALSE(s.rules_text());
  s = std::move(s).with_rules(RuleBlock{{RuleRef{"style", 1, "r1"}}, "Be brief", 0});
  EXPECT_EQ(s.rules_text(), "Be brief");
  // Text alone does not keep a block, and the "style" block set just before goes too.
  s = std::move(s).with_rules(RuleBlock{{}, "text", 0});
  EXPECT_FALSE(s.rule_block);

  s = std::move(s).with_focus(Focus{});
  EXPECT_FALSE(s.workspace_focus);
  Focus f;
  f.surface = SurfaceRef{"document", "", std::nullopt, std::string("a.md"), std::nullopt};
  s = std::move(s).with_focus(f);
  EXPECT_TRUE(s.workspace_focus);
}

TEST(TurnSetupRecord, EarlierChangesKeepOnlyChanges) {
  auto inv = [](std::string id, RiskTier risk, InvocationStatus status) {
    Invocation i = Invocation::make("files.write", risk, Json::object());
    i.id = std::move(id);
    i.status = status;
    return i;
  };
  // One entry per outcome: "a" passes both filters, "b" fails only the status test, "c" fails on
  // risk.
  const std::vector<Invocation> list{inv("a", RiskTier::mutate, InvocationStatus::ok),
                                     inv("b", RiskTier::mutate, InvocationStatus::running),
                                     inv("c", RiskTier::read, InvocationStatus::ok)};
  HarnessSetup s = fresh().with_earlier_changes_done(list).with_earlier_changes_open(list);
  ASSERT_EQ(s.earlier_changes_done.size(), 1U);
  EXPECT_EQ(s.earlier_changes_done[0].id, "a");
  // The open list ignores status, so the finished change "a" stays in it beside the running "b".
  ASSERT_EQ(s.earlier_changes_open.size(), 2U);
  EXPECT_EQ(s.earlier_changes_open[1].id, "b");
}

class Provider final : public CapabilitySource {
 public:
  Provider(bool offers, std::optional<std::string> text) : offers_(offers), text_(std::move(text)) {}
  std::string find(std::string_view, std::stop_token) override { return {}; }
  std::string propose(std::string_view, std::stop_token) override { return {}; }
  AcquireOutcome acquire(std::string_view, bool, std::stop_token) override { return {}; }
  bool has_connectable() const override { return offers_; }
  std::optional<std::string> connectable_note() const override { return text_; }
  bool knows(std::string_view) const override { return true; }

 private:
  bool offers_;
  std::optional<std::string> text_;
};

// Wraps the provider in CapabilitySources, so the prompt set is tested on a combined source and
// not on the provider itself.
std::shared_ptr<CapabilitySource> combined(bool offers, std::optional<std::string> text) {
  return std::make_shared<CapabilitySources>(
      std::vector<std::shared_ptr<CapabilitySource>>{std::make_shared<Provider>(offers, std::move(text))});
}

TEST(TurnSetupRecord, PromptSetContextAndApprovalClass) {
  PromptSet p;
  EXPECT_FALSE(p.context_enabled());
  EXPECT_FALSE(p.context_text());
  p.capabilities = combined(true, "  ");
  EXPECT_TRUE(p.context_enabled());
  EXPECT_FALSE(p.context_text());
  p.capabilities = combined(false, "more");
  EXPECT_TRUE(p.context_enabled()) << "a source without offers still acquires";
  // The note "more" is withheld because the provider reports nothing connectable.
  EXPECT_FALSE(p.context_text());
  p.capabilities = combined(true, "more");
  EXPECT_EQ(p.context_text(), "more");

  EXPECT_EQ(p.approval_class("files.write", Json::object()), "files.write");
  p.approval_classifier = [](std::string_view action, const Json&) { return "class of " + std::string(action); };
  EXPECT_EQ(p.approval_class("files.write", Json::object()), "class of files.write");
}

TEST(TurnSteerQueue, PushTakeAndLimits) {
  SteerQueue q;
  // A blank message is dropped silently here, whereas push_with_context reports an error for one.
  q.push("   ");
  EXPECT_TRUE(q.take().empty());
  q.push(" first ");
  // 8192 bytes is the largest context one message may carry; one byte more is refused.
  ASSERT_TRUE(q.push_with_context("second", std::string(8192, 'c')));
  EXPECT_EQ(q.push_with_context("third", std::string(8193, 'c')).error(),
            "Message context exceeds the pending context limit");
  EXPECT_EQ(q.push_with_context(" ", "").error(), "A message needs text");
  // The refused messages added nothing to the count.
  EXPECT_EQ(q.pending_context_bytes(), 8192U);
  const auto taken = q.take();
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_EQ(taken[0], (SteerMessage{" first ", ""}));
  EXPECT_EQ(taken[1].text, "second");
  EXPECT_EQ(q.pending_context_bytes(), 0U);
}

TEST(TurnSteerQueue, PendingContextLimitCountsBytes) {
  SteerQueue q;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(q.push_with_context("m", std::string(8000, 'c')));
  ASSERT_TRUE(q.push_with_context("m", std::string(4000, 'c')));  // 60000 queued
  // 60000 + 5537 = 65537 is refused, though 5537 is under the per-message limit; 5536 more reaches
  // exactly 65536 and fits, which also shows that the refused push was not counted.
  EXPECT_FALSE(q.push_with_context("m", std::string(5537, 'c')));
  EXPECT_TRUE(q.push_with_context("m", std::string(5536, 'c')));
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\u20AC";  // 9000 bytes
  // A new queue has its whole allowance free, so only the per-message limit can refuse this: 3000
  // characters would pass, 9000 bytes do not.
  SteerQueue other;
  EXPECT_FALSE(other.push_with_context("m", wide));
}

}  // namespace
}  // namespace qiv::runtime::harness
