// A change that needs the person's consent, through whole turns: when the
// person is asked, what the question says, what an answer does, and what a
// stop does to a question still open.
#include <gtest/gtest.h>

#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/store/invocations.hpp"

namespace qiv::runtime::harness {
namespace {

using qiv::runtime::testing::RecordingGuard;
using qiv::runtime::testing::ScriptedAsker;
using qiv::runtime::testing::TestAdapter;
using testing::TurnFixture;
using Tags = std::vector<std::string>;

// One scripted model reply. A reply without calls is the one that ends the turn, so each script
// closes with a plain step.
Json step(std::string content, Json calls = Json::array()) {
  return Json::object({{"content", std::move(content)}, {"tool_calls", std::move(calls)}});
}
Json write_call(std::string path) {
  return Json::object({{"name", "files.write"}, {"arguments", {{"path", std::move(path)}}}});
}

// The descriptor flags that approve() weighs, all off by default so that a case names only the
// ones it is about.
struct Flags {
  bool once_a_turn = false;
  bool person_only = false;
  bool ask_each_time = false;
  bool auto_eligible = false;
};

// The write is a mutate action, the only risk tier for which approve() goes on to ask; the
// observing action beside it would pass without consent.
std::shared_ptr<TestAdapter> files(Flags f = {}) {
  ActionDescriptor write = ActionDescriptor::make("files.write", "write a file", RiskTier::mutate);
  write.once_a_turn = f.once_a_turn;
  write.person_only = f.person_only;
  write.ask_each_time = f.ask_each_time;
  write.auto_eligible = f.auto_eligible;
  return std::make_shared<TestAdapter>(
      "files", std::vector{write, ActionDescriptor::make("files.stat", "look at a file", RiskTier::observe)});
}

// The events of the first tool step.
Tags tool_step(TurnFixture& t) {
  Tags tags;
  const auto all = t.log.tags();
  auto it = std::find(all.begin(), all.end(), "model_call");
  // Starts after the first "model_call" tag and stops at the next "step", so events of later model
  // calls stay out of the comparison.
  for (++it; it != all.end() && *it != "step"; ++it) tags.push_back(*it);
  return tags;
}

// The plain path: no grant, no guard and no automatic mode, so the person is asked once and the
// call runs after the answer.
TEST(TurnApprovals, GrantedChangeRunsAsThePreparedCall) {
  TurnFixture t;
  t.add(files());
  auto asker = std::make_shared<ScriptedAsker>(std::vector{ApprovalDecision::allow_once});
  t.script(Json::array({step("", Json::array({write_call("a.md")})), step("Wrote a.md; checked it.")}));
  HarnessSetup s = t.setup();
  s.approval_route = std::make_shared<Approvals>(asker);
  t.answered("Write a.md with the summary of the meeting", s);

  EXPECT_EQ(tool_step(t), (Tags{"tool_call", "approval_requested", "approval_resolved", "tool_result"}));
  const auto requested = t.log.all<event::ApprovalRequested>();
  ASSERT_EQ(requested.size(), 1U);
  const ApprovalRequest& request = requested[0].request;
  EXPECT_EQ(request.action, "files.write");
  EXPECT_EQ(request.class_, "files.write");
  // The preview names the arguments but not their values, so "a.md" does not appear in it.
  EXPECT_EQ(request.preview, "files.write(path)");
  EXPECT_EQ(request.project, t.project.id);
  // False because no guard spoke, no flag is set and nothing was cut short; a stored grant could
  // therefore have answered this request.
  EXPECT_FALSE(request.ask_each_time);
  const auto invocations = t.invocations();
  ASSERT_EQ(invocations.size(), 1U);
  // A single row with the id from the question shows that the approved call is the one that ran,
  // rather than a second one prepared after the answer.
  EXPECT_EQ(invocations[0].id, request.invocation);
  EXPECT_EQ(invocations[0].status, InvocationStatus::ok);
  EXPECT_EQ(t.log.all<event::ApprovalResolved>()[0].decision, ApprovalDecision::allow_once);
}

TEST(TurnApprovals, SessionGrantAnswersWithoutAQuestion) {
  TurnFixture t;
  t.add(files());
  // Has no answers scripted, since the stored grant must settle the call before the asker is
  // reached.
  auto asker = std::make_shared<ScriptedAsker>();
  auto approvals = std::make_shared<Approvals>(asker);
  ApprovalRequest earlier;
  earlier.action = "files.write";
  // Grants are looked up by class, so this has to equal the class that approve() works out for the
  // call.
  earlier.class_ = "files.write";
  approvals->save_grant(earlier, ApprovalDecision::allow_session);
  t.script(Json::array({step("", Json::array({write_call("a.md")})), step("Done and checked.")}));
  HarnessSetup s = t.setup();
  s.approval_route = approvals;
  t.answered("Write a.md with the summary of the meeting", s);

  // No "approval_requested", because that event is skipped when a grant is found, but the
  // resolution is still reported with the grant's decision.
  EXPECT_EQ(tool_step(t), (Tags{"tool_call", "approval_resolved", "tool_result"}));
  EXPECT_EQ(asker->asked(), 0U);
  EXPECT_EQ(t.log.all<event::ApprovalResolved>()[0].decision, ApprovalDecision::allow_session);
}

// One row of the table: how the action and the setup differ from the plain path, and whether a
// question must follow. The last field is compared only when one is asked.
struct AskCase {
  std::string_view label;
  Flags flags;
  std::function<void(HarnessSetup&)> arrange;
  bool asked;
  bool ask_each_time = false;
};

class TurnApprovalAsking : public ::testing::TestWithParam<AskCase> {};

TEST_P(TurnApprovalAsking, WhetherThePersonIsAsked) {
  const AskCase& c = GetParam();
  TurnFixture t;
  t.add(files(c.flags));
  // The answer is an approval, so the call runs whether or not it was asked about and the cases
  // differ only in the question.
  auto asker = std::make_shared<ScriptedAsker>(std::vector{ApprovalDecision::allow_always});
  t.script(Json::array({step("", Json::array({write_call("a.md")})), step("Done and checked.")}));
  HarnessSetup s = t.setup();
  s.approval_route = std::make_shared<Approvals>(asker);
  // Runs after the route is set, so a case can change any part of the finished setup; an empty
  // function leaves it alone.
  if (c.arrange) c.arrange(s);
  t.answered("Write a.md with the summary of the meeting", s);

  EXPECT_EQ(asker->asked(), c.asked ? 1U : 0U);
  const auto requested = t.log.all<event::ApprovalRequested>();
  ASSERT_EQ(requested.size(), c.asked ? 1U : 0U);
  if (c.asked) {
    EXPECT_EQ(requested[0].request.ask_each_time, c.ask_each_time);
  }
  ASSERT_EQ(t.log.all<event::ToolResult>().size(), 1U);  // allowed either way
}

// The cases follow the conditions in approve(). Where the last field is true, the question must be
// put even if a grant for the class exists: the action asks each time or once a turn, a guard gave
// a verdict, or an earlier change was cut short. "Person only" needs a person too, but does not
// set that field.
INSTANTIATE_TEST_SUITE_P(
    TurnApprovalRules, TurnApprovalAsking,
    ::testing::Values(
        AskCase{"manual", {}, {}, true},
        AskCase{"auto with a route", {}, [](HarnessSetup& s) { s.execution_mode = ExecutionMode::auto_; }, false},
        AskCase{"auto but ask each time",
                {.ask_each_time = true},
                [](HarnessSetup& s) { s.execution_mode = ExecutionMode::auto_; },
                true,
                true},
        AskCase{"preapproved changes", {}, [](HarnessSetup& s) { s.changes_preapproved = true; }, false},
        AskCase{"preapproved, but once a turn with a route",
                {.once_a_turn = true},
                [](HarnessSetup& s) { s.changes_preapproved = true; },
                true,
                true},
        AskCase{"person only, whatever the flags",
                {.person_only = true},
                [](HarnessSetup& s) {
                  // Both ways to skip the question are switched on at once, and person_only must
                  // defeat each of them.
                  s.changes_preapproved = true;
                  s.execution_mode = ExecutionMode::auto_;
                },
                true},
        AskCase{"guard covers the change",
                {},
                [](HarnessSetup& s) { s.authority_guard = std::make_shared<RecordingGuard>(); },
                false},
        AskCase{"guard asks: auto mode does not skip the question",
                {},
                [](HarnessSetup& s) {
                  auto guard = std::make_shared<RecordingGuard>();
                  // Once a guard has given a verdict, approve() goes by that verdict alone, so
                  // automatic mode below has no say.
                  guard->verdict = GuardVerdict::not_covered();
                  s.authority_guard = guard;
                  s.execution_mode = ExecutionMode::auto_;
                },
                true,
                true},
        AskCase{"cut short by an interruption",
                {},
                [](HarnessSetup& s) {
                  // An earlier write with the same action and path that is still open. It marks
                  // the new call as cut short, which cancels the preapproval set below.
                  Invocation open = Invocation::make("files.write", RiskTier::mutate, {{"path", "a.md"}});
                  s = std::move(s).with_earlier_changes_open({open});
                  s.changes_preapproved = true;
                },
                true,
                true}),
    [](const ::testing::TestParamInfo<AskCase>& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so "auto with a route" becomes
      // "auto_with_a_route". The cast is needed because isalnum is undefined for negative char
      // values.
      for (char ch : info.param.label) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// With nobody to ask, automatic mode alone is not enough: the action must also be marked eligible,
// or it is refused with a NeedsApproval event and yields no tool result.
TEST(TurnApprovals, WithoutARouteOnlyAutoEligibleChangesRunInAutoMode) {
  for (bool eligible : {false, true}) {
    TurnFixture t;
    t.add(files({.auto_eligible = eligible}));
    t.script(Json::array({step("", Json::array({write_call("a.md")})), step("Done and checked.")}));
    HarnessSetup s = t.setup();
    s.execution_mode = ExecutionMode::auto_;
    t.answered("Write a.md with the summary of the meeting", s);
    EXPECT_EQ(t.log.all<event::ToolResult>().size(), eligible ? 1U : 0U);
    EXPECT_EQ(t.log.all<event::NeedsApproval>().size(), eligible ? 0U : 1U);
  }
}

// The first answer puts the class into the turn's approved classes, and the second call is let
// through by that entry. Only one answer is scripted, so a second question would have none to
// take.
TEST(TurnApprovals, OnceATurnAsksOncePerClass) {
  TurnFixture t;
  t.add(files({.once_a_turn = true}));
  auto asker = std::make_shared<ScriptedAsker>(std::vector{ApprovalDecision::allow_once});
  t.script(Json::array({step("", Json::array({write_call("a.md")})), step("", Json::array({write_call("a.md")})),
                        step("Done and checked.")}));
  HarnessSetup s = t.setup();
  s.approval_route = std::make_shared<Approvals>(asker);
  t.answered("Write a.md twice over with the summary", s);
  EXPECT_EQ(asker->asked(), 1U);
  EXPECT_EQ(t.log.all<event::ToolResult>().size(), 2U);
}

// The answer would grant the whole session, but approve() saves a grant only after it has seen
// that the turn took the answer, so nothing may remain here.
TEST(TurnApprovals, AStopWhileAskingWithdrawsTheQuestionAndKeepsNoGrant) {
  TurnFixture t;
  t.add(files());
  auto scope = CancelScope::make();
  auto asker = std::make_shared<ScriptedAsker>(std::vector{ApprovalDecision::allow_session});
  // The person answers only after the turn was stopped.
  asker->before_answer = [scope] { scope->cancel(); };
  auto approvals = std::make_shared<Approvals>(asker);
  t.script(Json::array({step("", Json::array({write_call("a.md")})), step("Done.")}));
  HarnessSetup s = std::move(t.setup()).with_cancel_handle(scope);
  s.approval_route = approvals;
  auto result = t.run("Write a.md with the summary of the meeting", s);
  // A stop is not a failure: the run still returns a result, with `stopped` set.
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->stopped);
  EXPECT_TRUE(approvals->list_grants().empty());
  // No "approval_resolved" follows the question, since the answer was never taken.
  EXPECT_EQ(tool_step(t), (Tags{"tool_call", "approval_requested", "cancelled"}));
  const auto invocations = t.invocations();
  ASSERT_EQ(invocations.size(), 1U);
  // The call was stored before the question was put and is left as it was, neither denied nor run.
  EXPECT_EQ(invocations[0].status, InvocationStatus::pending_approval);
}

// The first call is asked about and its answer is saved as a grant; the second finds that grant,
// though it writes another path, because the class here is just the action name.
TEST(TurnApprovals, AnAllowSessionAnswerIsKeptForLaterCalls) {
  TurnFixture t;
  t.add(files());
  auto asker = std::make_shared<ScriptedAsker>(std::vector{ApprovalDecision::allow_session});
  auto approvals = std::make_shared<Approvals>(asker);
  t.script(Json::array({step("", Json::array({write_call("a.md")})), step("", Json::array({write_call("b.md")})),
                        step("Both written and checked.")}));
  HarnessSetup s = t.setup();
  s.approval_route = approvals;
  t.answered("Write a.md and b.md with the summary", s);
  EXPECT_EQ(asker->asked(), 1U);
  EXPECT_EQ(approvals->list_grants(), (std::vector<std::string>{"files.write"}));
  const auto resolved = t.log.all<event::ApprovalResolved>();
  // Both calls report a resolution, including the one settled by the grant without a question.
  ASSERT_EQ(resolved.size(), 2U);
  EXPECT_EQ(resolved[1].decision, ApprovalDecision::allow_session);
}

// Declining is a transition from the row as it was prepared. Because the row has changed by then,
// the transition does not apply and the turn ends in an error instead of claiming a denial.
TEST(TurnApprovals, DecliningACallThatMovedMeanwhileFailsAndKeepsItsRow) {
  TurnFixture t;
  t.add(files());
  auto asker = std::make_shared<ScriptedAsker>(std::vector{ApprovalDecision::deny});
  // While the person decides, something else ends the stored call.
  asker->before_answer = [&t] {
    const auto rows = t.invocations();
    ASSERT_EQ(rows.size(), 1U);
    Invocation ended = rows[0];
    ended.status = InvocationStatus::failed;
    ended.finished_at = Timestamp::now();
    // Passes the row just read as the expected state, so this change applies and the later one
    // from approve() finds a different row.
    auto moved = store::store_invocation_transition(*t.fx.store, t.project.id, rows[0], ended);
    ASSERT_TRUE(moved && *moved);
  };
  t.script(Json::array({step("", Json::array({write_call("a.md")})), step("Done.")}));
  HarnessSetup s = t.setup();
  s.approval_route = std::make_shared<Approvals>(asker);
  auto result = t.run("Write a.md with the summary of the meeting", s);
  ASSERT_TRUE(result);
  // The outer value is present and the inner one holds the error, so this is a failed turn and not
  // a stopped one.
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "the approval's action changed before it was declined");
  const auto invocations = t.invocations();
  ASSERT_EQ(invocations.size(), 1U);
  // The status set during the question survives; the denial did not overwrite it.
  EXPECT_EQ(invocations[0].status, InvocationStatus::failed);
}

}  // namespace
}  // namespace qiv::runtime::harness
