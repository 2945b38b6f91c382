// The turn of a task admitted through a work submission, on a real store
// with a scripted model: what the submission brings into the turn, the
// checks before it, and its answer kept as the submission's result before it
// is written into its conversation.
#include "qiv/orchestrate/execution/submitted_turn.hpp"

#include <gtest/gtest.h>

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/task_store_tx.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/orchestrate/ops/task_turn_parts.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Public: the cases below arrange it from outside.
class SubmittedTurn : public ExecFixture {
 public:
  // Arranges all that a turn of t1 needs except two steps left to each case: storing the
  // submission, so that a case can edit `submission_` first, and claiming the task. Without
  // put_submission the turn is refused as having no submission.
  void SetUp() override {
    ExecFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
    ASSERT_TRUE(runtime::session::session_record_insert(*store_, "c1", "p1", CarryPolicy{}, std::nullopt));
    orch_ = open_exec();
    ASSERT_TRUE(orch_);
    model::MockSetup mock;
    // One scripted reply is enough, since a submitted turn here asks the model at most once;
    // "Done." is the answer the cases look for.
    mock.replies = {model::ModelReply{.text = "Done.", .tool_calls = {}, .usage = {}}};
    client_ = std::make_shared<model::MockClient>(std::move(mock));
    add_agent(*orch_, agent_of("x"));
    bind_agent(*orch_, *models_, "x", client_);
    TaskRecord task = task_of("t1", "x");
    task.conversation = "c1";
    // The task names its submission by the same id that put_submission stores it under; the
    // receipt below must in turn name t1, or the loader refuses the pair.
    task.submission = "wr-1";
    add_task(*orch_, task);

    submission_.receipt.id = "wr-1";
    submission_.receipt.project = "p1";
    submission_.receipt.conversation = "c1";
    submission_.receipt.work = "w-1";
    submission_.receipt.task = "t1";
    submission_.target = AgentTarget{"x"};

    with_task_turn_parts(*config_);
    config_->engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
    config_->prompts.instructions = "You are an agent.";
    config_->services.research = std::make_shared<runtime::harness::StoreResearchStates>(store_);
    // With no retries, a failing turn ends at once and the request count stays that of a single
    // attempt.
    config_->tune_setup = [](runtime::harness::HarnessSetup& s) { s.retry_policy.max_retries = 0; };
  }

  // Hands the inherited store to the arrange lambdas, which sit outside the class.
  store::Store& store() { return *store_; }

  // Writes `submission_` as it stands at the call, so changes made to it afterwards do not reach
  // the turn.
  void put_submission() {
    auto value = submission_.write_json();
    ASSERT_TRUE(value);
    ASSERT_TRUE(store::store_record_put(*store_, kSubmissionKind, "wr-1", "p1", *value));
  }

  // Makes this runtime the owner of t1's result. A turn can run without it, but its answer is then
  // refused when it comes to be saved.
  void claim() {
    auto claimed = task_claim_for_run(*orch_, "t1");
    ASSERT_TRUE(claimed) << claimed.error().full_text();
    ASSERT_TRUE(*claimed);
  }

  // Builds a new runner from `config_` and runs t1 on the calling thread, so the outcome and the
  // store can be checked as soon as it returns.
  TurnOutcome run() { return harness_turn_runner(config_)(*orch_, TurnRequest{"t1", "x", false}); }

  // The result is kept under the task's id, not the submission's. A failed read is reported as a
  // test failure and then looks like no result to the caller.
  std::optional<Json> kept_result() {
    auto value = store::store_record_get(*store_, kWorkResultKind, "t1");
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }

  // Read from the stored session rather than from memory. It answers 0 for a session that is
  // absent or unreadable as well as for one with no turns yet.
  std::uint32_t conversation_turns() {
    auto value = store::store_session_get(*store_, "c1");
    if (!value || !*value) return 0;
    auto record = SessionRecord::from_json(**value);
    return record ? record->turn_count : 0;
  }

  std::shared_ptr<Orchestrator> orch_;
  std::shared_ptr<model::MockClient> client_;
  Submission submission_;
  std::shared_ptr<TaskTurnConfig> config_ = std::make_shared<TaskTurnConfig>();
};

// Follows one submission from admission to its saved result: spec and rules are looked for in the
// model's request, the binding, file and answer in the store.
TEST_F(SubmittedTurn, RunsWithWhatItsSubmissionBroughtAndKeepsItsAnswerAsTheResult) {
  RuleSet set;
  set.name = "style";
  set.version = 1;
  set.rules = {Rule{"short", "Keep every answer under fifty words.", {}, true}};
  ASSERT_TRUE(store::store_record_put(*store_, kRuleSetKind, rule_set_record_id("style", 1), "style", set.write_json()));
  // Admitted with a project scope on purpose: the binding is looked up below under
  // TaskRuleScope{"t1"}, which holds only if applying the submission replaced the scope.
  submission_.rules = {RuleBinding{"style", 1, ProjectRuleScope{"p1"}}};
  submission_.artifacts = {
      Artifact::make("a-notes", "notes.md", artifact_kind::Text{}, 5, provenance::Ingested{"notes.md"})};
  // A copy of the spec, so the later change to the live agent leaves the admitted role as it is.
  AgentSpec admitted = orch_->agents().get("x")->spec;
  admitted.role = "drafts as admitted";
  submission_.agent = admitted;
  put_submission();
  // The agent changed after the work was admitted: the turn runs as admitted.
  orch_->agents().change("x", [](AgentRecord& agent) { agent.spec.role = "changed since"; });
  claim();

  const auto turn = run();
  ASSERT_EQ(turn.kind, TurnOutcome::Kind::Answered) << turn.error;
  EXPECT_EQ(turn.result, "Done.");

  const auto requests = client_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // System text and messages are joined because the case only asks that the model saw the role and
  // the rule, not which part of the request carried them.
  std::string seen = requests[0].system;
  for (const auto& m : requests[0].messages) seen += m.content;
  EXPECT_NE(seen.find("You are the agent \"x\" (drafts as admitted)."), std::string::npos) << seen;
  EXPECT_NE(seen.find("Keep every answer under fifty words."), std::string::npos) << seen;

  auto bindings = rule_bindings_of_scope(*store_, TaskRuleScope{"t1"});
  ASSERT_TRUE(bindings);
  ASSERT_EQ(bindings->size(), 1u);
  EXPECT_EQ((*bindings)[0].ruleset, "style");
  auto file = store::store_artifact_get(*store_, "p1", "a-notes");
  ASSERT_TRUE(file);
  EXPECT_TRUE(*file) << "the submission's file is among the turn's files";

  auto kept = kept_result();
  ASSERT_TRUE(kept);
  auto saved = rec::read<SavedResult>(*kept);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->conversation, "c1");
  // The conversation had no turns before, so this one takes index 0 and the turn count then
  // becomes 1.
  EXPECT_EQ(saved->index, 0u);
  EXPECT_EQ(saved->input, "do t1");
  EXPECT_EQ(saved->answer, "Done.");
  EXPECT_EQ(conversation_turns(), 1u);
}

// One way a submitted turn goes wrong: what the test changes first, and the
// error the turn ends with.
struct Mishap {
  std::string name;
  // Runs on the fixture after SetUp and before the turn. A failed ASSERT inside it ends the
  // lambda, not the test that called it.
  std::function<void(SubmittedTurn&)> arrange;
  std::string error;
};
// The name becomes part of the generated test's name, so it must be unique within its suite and
// hold only letters, digits and underscores.
std::string mishap_name(const ::testing::TestParamInfo<Mishap>& info) { return info.param.name; }

class SubmittedTurnRefused : public SubmittedTurn, public ::testing::WithParamInterface<Mishap> {};

// The task is never claimed here, yet the errors expected are those of the checks, which shows
// they come before the question of who owns the result. An empty request list shows the model was
// not reached.
TEST_P(SubmittedTurnRefused, BeforeTheTurnWithoutAskingTheModel) {
  GetParam().arrange(*this);
  const auto turn = run();
  EXPECT_EQ(turn.kind, TurnOutcome::Kind::Failed);
  EXPECT_EQ(turn.error, GetParam().error);
  EXPECT_TRUE(client_->requests().empty());
  EXPECT_EQ(conversation_turns(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, SubmittedTurnRefused,
    ::testing::Values(
        Mishap{"AgentPausedInTheStore",
               [](SubmittedTurn& t) {
                 // Only the stored record is suspended; the orchestrator's own copy of x still has
                 // its earlier state. The turn is refused only if the check reads the store.
                 t.put_submission();
                 auto stored = t.orch_->agents().get("x").value();
                 stored.state = AgentState::suspended;
                 ASSERT_TRUE(store::store_record_put(t.store(), kAgentRecordKind, agent_record_id("p1", "x"), "p1",
                                                     stored.write_json()));
               },
               "the selected agent is unavailable"},
        Mishap{"AgentGoneFromTheStore",
               [](SubmittedTurn& t) {
                 t.put_submission();
                 ASSERT_TRUE(store::store_record_delete(t.store(), kAgentRecordKind, agent_record_id("p1", "x")));
               },
               "the selected agent is missing"},
        Mishap{"SubmissionGone", [](SubmittedTurn&) {}, "the work submission is missing"},
        Mishap{"SubmissionOfAnotherTask",
               [](SubmittedTurn& t) {
                 // The receipt is changed before it is stored, so t1 finds a submission under wr-1
                 // that names t9.
                 t.submission_.receipt.task = "t9";
                 t.put_submission();
               },
               "the work submission does not match this task"},
        Mishap{"ConversationOfAnotherItem",
               [](SubmittedTurn& t) {
                 t.put_submission();
                 // The submission still matches t1, so the loader passes and the refusal comes
                 // from comparing the task's new item with that of c1, which SetUp inserted.
                 t.orch_->tasks().change("t1", [](TaskRecord& task) { task.item = "w-other"; });
               },
               "the work conversation does not match its private context"}),
    mishap_name);

class SubmittedAnswerNotKept : public SubmittedTurn, public ::testing::WithParamInterface<Mishap> {};

// The opposite end of the turn: the model has answered, and what fails is keeping the answer. The
// outcome must still carry "Done." so that the answer is not lost with the failure.
TEST_P(SubmittedAnswerNotKept, FailsTheTaskWithTheAnswer) {
  put_submission();
  GetParam().arrange(*this);
  const auto turn = run();
  EXPECT_EQ(turn.kind, TurnOutcome::Kind::FailedWithResult);
  EXPECT_EQ(turn.result, "Done.");
  EXPECT_EQ(turn.error, "the answer is retained but its conversation could not be saved: " + GetParam().error);
  EXPECT_EQ(conversation_turns(), 0u) << "the conversation hears only of a kept result";
}

// Two ways the save is refused: the first case leaves the task unclaimed, the second claims it but
// finds its place taken.
INSTANTIATE_TEST_SUITE_P(
    Saves, SubmittedAnswerNotKept,
    ::testing::Values(Mishap{"NotClaimedByThisRuntime", [](SubmittedTurn&) {},
                             "this runtime does not own the work result"},
                      Mishap{"AnotherResultKept",
                             [](SubmittedTurn& t) {
                               // Claimed first, so that the save passes the ownership check and
                               // reaches the comparison with the result already kept.
                               t.claim();
                               SavedResult other;
                               other.conversation = "c1";
                               // It has to differ from "Done.": the refusal expected is the one
                               // for another result.
                               other.answer = "an earlier answer";
                               ASSERT_TRUE(store::store_record_put(t.store(), kWorkResultKind, "t1", "p1",
                                                                   rec::write_value(other)));
                             },
                             "this task already has another saved result"}),
    mishap_name);

}  // namespace
}  // namespace qiv::orchestrate
