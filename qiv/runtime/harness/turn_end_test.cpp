// How an answered turn ends: the closing call, the stored replacement, the
// grounding check and the critic, what is stored, and failures on the way.
#include <gtest/gtest.h>

#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/store/invocations.hpp"

namespace qiv::runtime::harness {
namespace {

using qiv::runtime::testing::TestAdapter;
using testing::ScriptedClient;
using testing::TurnFixture;
using Tags = std::vector<std::string>;

constexpr std::string_view kWork =
    "Work out the yearly total of the ledger in the project and tell me what it comes to in the end";

Tags last(TurnFixture& t, std::size_t n) {
  const Tags all = t.log.tags();
  return Tags(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
}

std::shared_ptr<TestAdapter> end_files() {
  return std::make_shared<TestAdapter>(
      "files", std::vector{ActionDescriptor::make("files.read", "read a file", RiskTier::read),
                           ActionDescriptor::make("files.write", "write a file", RiskTier::mutate),
                           ActionDescriptor::make("files.stat", "look at a file", RiskTier::observe)});
}

// Two steps without evidence: a call of an unknown tool, then the answer.
std::vector<ScriptedClient::Step> ungrounded(std::string answer) {
  return {ScriptedClient::reply("", {testing::call("c1", "web.fetch", {{"url", "x"}})}),
          ScriptedClient::reply(std::move(answer))};
}

TEST(TurnEnd, AnAnsweredTurnStoresItsNoteResearchAndCheckpoint) {
  TurnFixture t;
  t.add(end_files());
  t.client = std::make_shared<ScriptedClient>(
      std::vector{ScriptedClient::reply("", {testing::call("c1", "files.read", {{"path", "ledger.csv"}})}),
                  ScriptedClient::reply("The total is 12 [inv:see above].")});
  const TurnOutcome out = t.answered(kWork, t.setup());

  const auto notes = t.rows("SELECT json FROM notes");
  ASSERT_EQ(notes.size(), 1U);
  const Json note = Json::parse(notes[0]);
  EXPECT_EQ(note["kind"], "finding");
  EXPECT_EQ(note["author"], "agent");
  EXPECT_EQ(note["body"], "The total is 12 [inv:see above].");
  EXPECT_EQ(note["cites_invocations"], Json(out.cited));

  const auto checkpoints = t.rows("SELECT json FROM checkpoints");
  ASSERT_EQ(checkpoints.size(), 1U);
  const Json checkpoint = Json::parse(checkpoints[0]);
  EXPECT_EQ(checkpoint["goal"], kWork);
  EXPECT_EQ(checkpoint["steps"], 2);
  EXPECT_EQ(checkpoint["cited"], Json(out.cited));
  EXPECT_EQ(checkpoint["metrics"]["tool_calls"], 1);
  EXPECT_EQ(checkpoint["metrics"]["model_calls"]["reason"], 2);

  EXPECT_EQ(t.research->stored(t.project.id, "chat-1")->goal, kWork);
  EXPECT_TRUE(t.research->stored(t.project.id, "chat-1")->updated_at);
}

TEST(TurnEnd, TheStepLimitForcesAClosingCall) {
  TurnFixture t;
  t.add(end_files());
  auto client = std::make_shared<ScriptedClient>(
      std::vector{ScriptedClient::reply("", {testing::call("c1", "files.read", {{"path", "ledger.csv"}})}),
                  ScriptedClient::reply("  Total: 12, from [inv:x].  ")});
  t.client = client;
  HarnessSetup s = t.setup();
  s.max_steps = 1;
  const TurnOutcome out = t.answered(kWork, s);

  EXPECT_TRUE(out.forced);
  EXPECT_EQ(out.answer, "Total: 12, from [inv:x].");
  EXPECT_EQ(out.metrics.model_calls.at("synthesize"), 1U);
  EXPECT_EQ(last(t, 6), (Tags{"tool_result", "context", "text_delta", "model_call", "self_check", "answer"}));
  const auto contexts = t.log.all<event::Context>();
  EXPECT_EQ(contexts.back().report.role, "synthesize");
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_TRUE(requests[1].tools.empty());
  const auto& messages = requests[1].messages;
  EXPECT_EQ(messages.back().content, std::string(kDefaultSynthesisPrompt));
  EXPECT_EQ(messages[messages.size() - 2].content, "== WORKING STATE ==\nGOAL: " + std::string(kWork));
  EXPECT_TRUE(t.log.all<event::Answer>()[0].streamed);
}

TEST(TurnEnd, NoStepsMeansStraightToTheClosingCall) {
  TurnFixture t;
  t.client = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::reply("Nothing to go on; unknown.")});
  HarnessSetup s = t.setup();
  s.max_steps = 0;
  const TurnOutcome out = t.answered(kWork, s);
  EXPECT_TRUE(out.forced);
  EXPECT_EQ(out.steps, 0U);
  EXPECT_EQ(t.log.tags(), (Tags{"classified", "context", "text_delta", "model_call", "self_check", "answer"}));
}

TEST(TurnEnd, TheCriticRevisionWithdrawsTheStreamedAnswer) {
  TurnFixture t;
  auto steps = ungrounded("The total is 12.");
  steps.push_back(ScriptedClient::reply("The total is probably 12; without the ledger it is unknown."));
  auto client = std::make_shared<ScriptedClient>(steps);
  t.client = client;
  const TurnOutcome out = t.answered(kWork, t.setup());

  EXPECT_EQ(out.answer, "The total is probably 12; without the ledger it is unknown.");
  EXPECT_EQ(last(t, 5), (Tags{"self_check", "context", "model_call", "text_withdrawn", "answer"}));
  const auto check = t.log.all<event::SelfCheck>();
  ASSERT_EQ(check.size(), 1U);
  EXPECT_FALSE(check[0].passed);
  EXPECT_EQ(check[0].detail, "answer is ungrounded: no evidence cited and no uncertainty acknowledged");
  EXPECT_EQ(t.log.all<event::TextWithdrawn>().back().text, "The total is 12.");
  EXPECT_FALSE(t.log.all<event::Answer>()[0].streamed);

  const auto critic = client->requests().back();
  EXPECT_TRUE(
      critic.system.ends_with(std::string(kDefaultCriticPrompt) + " (the check that failed: " + check[0].detail + ")"));
  ASSERT_EQ(critic.messages.size(), 1U);
  EXPECT_EQ(critic.messages[0].content,
            "== WORKING STATE ==\nGOAL: " + std::string(kWork) + "\n\n== DRAFT ANSWER ==\nThe total is 12.");
  EXPECT_EQ(t.log.all<event::Context>().back().report.role, "critic");
}

TEST(TurnEnd, AnEmptyCriticReplyKeepsTheAnswer) {
  TurnFixture t;
  auto steps = ungrounded("The total is 12.");
  steps.push_back(ScriptedClient::reply("   "));
  t.client = std::make_shared<ScriptedClient>(steps);
  const TurnOutcome out = t.answered(kWork, t.setup());
  EXPECT_EQ(out.answer, "The total is 12.");
  EXPECT_TRUE(t.log.all<event::TextWithdrawn>().empty());
  EXPECT_TRUE(t.log.all<event::Answer>()[0].streamed);
}

TEST(TurnEnd, ReplacementsWithdrawWhatThePersonAlreadySaw) {
  struct Case {
    std::string_view label;
    int replace_on;  // which call of the override replaces the answer
  };
  for (const Case& c : {Case{"before the check", 1}, Case{"after the check", 2}}) {
    TurnFixture t;
    t.client = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::reply("Done.")});
    auto calls = std::make_shared<int>(0);
    t.services.final_reply = [calls, c](std::string_view, const std::vector<std::string>&,
                                        const std::string& answer) -> std::expected<std::string, RuntimeError> {
      return ++*calls == c.replace_on ? std::string("The change may not have happened; check it.") : answer;
    };
    const TurnOutcome out = t.answered("Rename it", t.setup());
    EXPECT_EQ(out.answer, "The change may not have happened; check it.") << c.label;
    const Tags expected = c.replace_on == 1 ? Tags{"model_call", "text_withdrawn", "self_check", "answer"}
                                            : Tags{"model_call", "self_check", "text_withdrawn", "answer"};
    EXPECT_EQ(last(t, 4), expected) << c.label;
    EXPECT_EQ(t.log.all<event::TextWithdrawn>()[0].text, "Done.") << c.label;
    EXPECT_FALSE(t.log.all<event::Answer>()[0].streamed) << c.label;
  }
}

TEST(TurnEnd, AnUncheckedChangeAtTheStepLimitFailsTheCheckWithoutACritic) {
  TurnFixture t;
  t.add(end_files());
  auto client = std::make_shared<ScriptedClient>(
      std::vector{ScriptedClient::reply("", {testing::call("c1", "files.write", {{"path", "ledger.csv"}})}),
                  ScriptedClient::reply("I wrote the ledger.")});
  t.client = client;
  HarnessSetup s = t.setup();
  s.max_steps = 1;
  s.changes_preapproved = true;
  const TurnOutcome out = t.answered(kWork, s);
  const auto check = t.log.all<event::SelfCheck>();
  ASSERT_EQ(check.size(), 1U);
  EXPECT_EQ(check[0].detail, "changed 1; checked after: no");
  EXPECT_EQ(client->requests().size(), 2U);  // no critic call
  EXPECT_EQ(out.answer, "I wrote the ledger.");
}

TEST(TurnEnd, AnEmptyAnswerIsStoredAsItIs) {
  TurnFixture t;
  t.client = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::reply("  \n ")});
  HarnessSetup s = t.setup();
  s.max_steps = 0;
  s.critic = false;
  const TurnOutcome out = t.answered(kWork, s);
  EXPECT_EQ(out.answer, "");
  EXPECT_EQ(t.log.all<event::SelfCheck>()[0].detail, "no answer produced");
  EXPECT_EQ(t.log.all<event::Answer>()[0].text, "");
  EXPECT_FALSE(t.log.all<event::Answer>()[0].streamed);
  EXPECT_EQ(Json::parse(t.rows("SELECT json FROM notes").at(0))["body"], "");
}

TEST(TurnEnd, ACheckpointTheStoreRefusesFailsTheTurnAfterTheNote) {
  TurnFixture t;
  t.client = std::make_shared<ScriptedClient>(std::vector{ScriptedClient::reply("Done.")});
  t.rows("DROP TABLE checkpoints");
  auto result = t.run("Rename it", t.setup());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, RuntimeErrorKind::Store);
  EXPECT_EQ(t.rows("SELECT json FROM notes").size(), 1U);
  EXPECT_TRUE(t.log.all<event::Answer>().empty());
}

TEST(TurnEnd, AResearchStateThatCannotBeStoredAtTheStopExitFailsTheTurn) {
  TurnFixture t;
  auto scope = CancelScope::make();
  scope->cancel();
  t.client = std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Step>{});
  t.research->fail_store_after = 1;
  auto result = t.run(kWork, std::move(t.setup()).with_cancel_handle(scope));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "store: disk full");
  EXPECT_EQ(t.log.tags(), (Tags{"classified"}));
}

TEST(TurnEnd, AResearchStateThatCannotBeReadFailsTheTurnAtOnce) {
  TurnFixture t;
  t.client = std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Step>{});
  t.research->fail_load = true;
  auto result = t.run(kWork, t.setup());
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message(), "store: no such table");
  EXPECT_TRUE(t.log.events().empty());
}

// Memory whose block reads differently every time it is rendered.
class ShiftingMemory final : public ProjectMemories {
 public:
  std::expected<std::vector<ProjectMemory>, RuntimeError> list(std::string_view) const override {
    ProjectMemory m;
    m.id = "m1";
    m.topic = "ledger total yearly";
    m.body = "version " + std::to_string(++renders_);
    m.state = memory_state::Active{};
    return std::vector{m};
  }
  std::expected<ProjectMemory, std::string> propose(std::string_view, std::string_view, std::string_view,
                                                    std::string_view,
                                                    const std::optional<std::string>&) const override {
    return std::unexpected(std::string("no"));
  }

 private:
  mutable int renders_ = 0;
};

TEST(TurnEnd, AClosingCallWhoseMemoryKeepsChangingEndsAfterThreeAttempts) {
  TurnFixture t;
  auto client = std::make_shared<ScriptedClient>(std::vector<ScriptedClient::Step>{});
  t.client = client;
  t.services.memories = std::make_shared<ShiftingMemory>();
  HarnessSetup s = t.setup();
  s.max_steps = 0;
  auto result = t.run(kWork, s);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind, RuntimeErrorKind::MemoryChanged);
  EXPECT_TRUE(client->requests().empty());
  EXPECT_EQ(t.log.all<event::Context>().size(), 3U);
}

TEST(TurnEnd, AnUnconfirmedEffectsMessageIsTheAnswerAndTheStoredFinding) {
  TurnFixture t;
  t.add(end_files());
  t.client = std::make_shared<ScriptedClient>(
      std::vector{ScriptedClient::reply("", {testing::call("c1", "files.read", {{"path", "ledger.csv"}})}),
                  ScriptedClient::reply("The total is 12 [inv:see above].")});
  t.services.final_reply = unconfirmed_effect_reply(t.fx.store, std::nullopt);
  const std::string message = "The ledger upload may not have reached the bank; check it there.";
  // The call reports an outside effect it could not confirm.
  t.log.on_event = [&](const HarnessEvent& e) {
    const auto* result = std::get_if<event::ToolResult>(&e);
    if (!result) return;
    auto stored = store::store_invocation_get(*t.fx.store, t.project.id, result->invocation);
    ASSERT_TRUE(stored && *stored);
    Invocation with_effect = **stored;
    with_effect.effect = ExternalEffect{"upload-1", ExternalEffectState::unconfirmed, false, message};
    auto moved = store::store_invocation_transition(*t.fx.store, t.project.id, **stored, with_effect);
    ASSERT_TRUE(moved && *moved);
  };
  const TurnOutcome out = t.answered(kWork, t.setup());
  EXPECT_EQ(out.answer, message);
  const auto notes = t.rows("SELECT json FROM notes");
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(Json::parse(notes[0])["body"], message);
}

}  // namespace
}  // namespace qiv::runtime::harness
