/*
 * Drives the agents tools of a run through a fixture whose orchestrator owns a stored running run,
 * with no agent doing real work. A test writes the child and task records itself, or lets a
 * delegating call make them, and ends a child by storing its task again in a final state. A call
 * that must wait therefore runs on a second thread while the test changes the store. The permits
 * of a turn are watched through a TurnCapacity shared between the test and the call.
 */
#include "qiv/orchestrate/automation/automation_agents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "qiv/core/digest.hpp"
#include "qiv/orchestrate/automation/authority_gate.hpp"
#include "qiv/orchestrate/automation/effect_test_support.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/records/effect.hpp"
#include "qiv/orchestrate/automation/general_steps.hpp"
#include "qiv/orchestrate/automation/run_steps.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/orchestrate/execution/capacity.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;

// What a refusal says: a bad input's detail, any other error's text.
std::string reason(const ToolError& error) {
  return error.kind == ToolErrorKind::BadInput ? error.second : error.first;
}

// A running run "ar-1" of project "p1" whose step "s1" works in "p1-s1",
// owned by the fixture's orchestrator, with one agent to delegate to.
class AutomationAgents : public testing::OrchFixture {
 protected:
  // The orchestrator is opened first because the run stored below names its owner id.
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    ASSERT_TRUE(orch_);
    // The parent project is written before the two scopes that name it. "p1-s1" is where the steps
    // work, and "p1-child" holds files a child produced.
    for (const auto& [id, parent] : {std::pair<std::string, std::optional<std::string>>{"p1", std::nullopt},
                                     {"p1-s1", "p1"}, {"p1-child", "p1"}}) {
      Project project = Project::make(id, "");
      // Set by hand after make, so that the project is stored under the fixed id the tests use.
      project.id = id;
      project.parent = parent;
      ASSERT_TRUE(store::store_project_put(*store_, project));
    }
    run_.id = "ar-1";
    run_.project = "p1";
    run_.automation = "a1";
    run_.revision.draft.name = "d";
    // Taken once the draft is filled in. A test that edits the draft afterwards has to take it
    // again, as the delegating test does.
    run_.revision.digest = revision_content_digest(run_.revision);
    run_.phase = RunPhase::running;
    run_.owner = RunOwner{orch_->owner_id(), 1, std::nullopt};
    run_.work = "w-1";
    // Both steps share one scope, so a child of "s2" differs from a child of "s1" by its step and
    // not by where it works.
    for (const char* id : {"s1", "s2"}) {
      StepExecution step;
      step.id = id;
      step.scope = "p1-s1";
      step.phase = StepPhase::running;
      run_.steps.push_back(step);
    }
    AgentSpec writer;
    writer.name = "writer";
    writer.role = "writes notes";
    run_.agents["writer"] = writer;
    store_put(kRunKind, run_.id, run_);
  }

  // Writes one record in a transaction guarded by "p1". A failed ASSERT in this helper marks the
  // test as failed but returns only from the helper, so the calling test goes on.
  template <typename T>
  void store_put(std::string_view kind, std::string_view id, const T& record) {
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return store_record(tx, kind, id, record, false);
    }));
  }

  // A child of `step` (delegated by `parent`) whose task is stored in `state`.
  void child(const std::string& task, std::string step, std::optional<std::string> parent, TaskState state,
             std::optional<std::string> error = std::nullopt) {
    // The submission here and the one put_task gives the task are built alike and must stay equal:
    // for "t-a" both are "wr-t-a".
    store_put(kChildKind, task, Child{run_.id, std::move(step), std::move(parent), "inv-" + task, "d", "wr-" + task, task});
    put_task(task, state, std::move(error));
  }

  // An upsert: a second call with the same id replaces the whole record, which is how a test lets
  // a waiting child end. The task names step "s1" whatever step its child record names.
  void put_task(const std::string& id, TaskState state, std::optional<std::string> error = std::nullopt,
                std::vector<ArtifactRef> outputs = {}, std::string scope = "p1-s1") {
    TaskSpec spec;
    spec.objective = "write";
    TaskRecord task = TaskRecord::make(id, "p1", "writer", spec, std::nullopt, Budget{}, {}, 1);
    task.state = state;
    task.submission = "wr-" + id;
    task.run = run_.id;
    task.execution_step = "s1";
    task.execution_scope = std::move(scope);
    task.outputs = std::move(outputs);
    // Only a done task carries a result, such as "notes of t-a"; in every other state it stays
    // empty.
    task.result = state == TaskState::done ? std::optional<std::string>("notes of " + id) : std::nullopt;
    task.error = std::move(error);
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return orch_store(store::store_tx_record_upsert(tx, kTaskRecordKind, task.id, task.write_json()));
    }));
  }

  // Copies run_ as it stands at the call, so a test changes run_ before it asks for a context. The
  // defaults describe the step's own turn, holding no permits.
  DelegationContext context(std::optional<std::string> parent = std::nullopt,
                            std::shared_ptr<TurnCapacity> capacity = nullptr) {
    return DelegationContext{orch_, run_, "s1", std::move(parent), std::move(capacity)};
  }

  std::shared_ptr<Orchestrator> orch_;
  // The qualified name is needed: inside a fixture a plain Run finds gtest's own member function
  // Test::Run.
  orchestrate::Run run_;
};

// Each row is one call that must be refused with exactly the given reason. The row without "wait"
// and without an invocation gets past the waiting rule and fails on the invocation, so leaving
// "wait" out is allowed while false or a non-boolean is not.
TEST_F(AutomationAgents, RefusalsOfTheRunsAgentsTools) {
  // Both children are already done, so their state gives no ground for refusing; what differs is
  // the step of the first and the delegating task of the second.
  child("t-other-step", "s2", std::nullopt, TaskState::done);
  child("t-of-a-task", "s1", "t-lead", TaskState::done);
  std::vector<std::string> many;
  // Gives "t-0" to "t-32", 33 names and so one more than kMostAwaitedTasks.
  for (int i = 0; i < 33; ++i) many.push_back("t-" + std::to_string(i));
  struct Case {
    std::string action;
    Json input;
    std::optional<std::string> invocation;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"agents.delegate", json(R"({"to":"writer","objective":"o","wait":false})"), "inv-1",
       std::string(kWaitsForEveryTask)},
      {"agents.delegate", json(R"({"to":"writer","objective":"o","wait":"yes"})"), "inv-1",
       std::string(kWaitsForEveryTask)},
      {"agents.delegate", json(R"({"to":"writer","objective":"o"})"), std::nullopt,
       "delegation needs its running invocation"},
      {"agents.wait", json(R"({"tasks":[]})"), "inv-1", std::string(kAwaitedTaskCount)},
      {"agents.wait", Json::object({{"tasks", many}}), "inv-1", std::string(kAwaitedTaskCount)},
      {"agents.wait", json(R"({"tasks":"t-1"})"), "inv-1", "invalid type: string \"t-1\", expected a sequence"},
      {"agents.wait", json(R"({"tasks":["t-never"]})"), "inv-1", std::string(kNotDelegatedHere)},
      {"agents.wait", json(R"({"tasks":["t-other-step"]})"), "inv-1", std::string(kOtherDelegation)},
      {"agents.wait", json(R"({"tasks":["t-of-a-task"]})"), "inv-1", std::string(kOtherDelegation)},
      {"agents.create", json(R"({})"), "inv-1", "agents.create"},
  };
  for (const auto& c : cases) {
    // The input is cut to 80 characters because the row with 33 tasks would flood the trace.
    SCOPED_TRACE(c.action + " " + c.input.dump().substr(0, 80));
    const auto called = automation_agents_call(context(), c.action, c.input, c.invocation, {});
    ASSERT_FALSE(called);
    EXPECT_EQ(reason(called.error()), c.refusal);
  }
  // Thirty-two are accepted as a list; the first unknown one then refuses.
  many.pop_back();
  // With "t-0" to "t-31" left, the refusal moves from the count to the unknown task, which shows
  // that 32 is within the limit.
  const auto called = automation_agents_call(context(), "agents.wait", Json::object({{"tasks", many}}), "inv-1", {});
  ASSERT_FALSE(called);
  EXPECT_EQ(reason(called.error()), kNotDelegatedHere);
}

// One child is done from the start and the other is queued, so the call has to block until the
// test ends the second.
TEST_F(AutomationAgents, AWaitAnswersTheChildrenInOrderAndGivesTheTurnsPermitsBackMeanwhile) {
  child("t-a", "s1", std::nullopt, TaskState::done);
  child("t-b", "s1", std::nullopt, TaskState::queued);
  auto capacity = std::make_shared<TurnCapacity>("acct");
  // The key's permit is taken before the turn slot, the same order in which take_back takes them
  // again.
  capacity->hold(capacity_permits_for(*orch_, "acct")->acquire({}), orch_->task_slots().acquire({}));
  ASSERT_TRUE(capacity->holds());

  // The call needs its own thread since it blocks until "t-b" ends. The checks before get() are
  // EXPECTs for a reason: returning early would block in the future's destructor, which waits for
  // a call whose child is still queued.
  auto waiting = std::async(std::launch::async, [&] {
    return automation_agents_call(context(std::nullopt, capacity), "agents.wait", json(R"({"tasks":["t-a","t-b"]})"),
                                  "inv-9", {});
  });
  // While the wait goes on the turn holds neither permit.
  qiv::testing::until([&] { return capacity->waits() > 0; }, "the wait to give the turn's permits back");
  // Nothing has ended "t-b" yet, so the wait cannot finish and take the permits again between the
  // poll and this check.
  EXPECT_FALSE(capacity->holds());
  put_task("t-b", TaskState::done);
  const auto called = waiting.get();
  ASSERT_TRUE(called) << called.error().text();
  EXPECT_TRUE(capacity->holds());
  EXPECT_EQ(capacity->waits(), 0u);
  ASSERT_EQ((*called)["results"].size(), 2u);
  const Json& first = (*called)["results"][0];
  // The whole text is compared, which also fixes the order of the keys and that a missing error is
  // null and missing files are an empty list.
  EXPECT_EQ(first.dump(),
            R"({"task":"t-a","agent":"writer","state":"done","result":"notes of t-a","error":null,"files":[]})");
  EXPECT_EQ((*called)["results"][1]["task"], "t-b");
}

TEST_F(AutomationAgents, ADelegatingCallNamedTwiceGivesTheSameChild) {
  // The run may delegate to its writer: the grant frozen with the run.
  AllowedAction delegate;
  // The grant names the two inputs the call below passes, "to" and "objective".
  delegate.action = "agents.delegate";
  delegate.inputs = {{"to", FreeBound{}}, {"objective", FreeBound{}}};
  run_.revision.draft.authority.actions.push_back(delegate);
  run_.descriptors["general:agents.delegate"] =
      runtime::ActionDescriptor::make("agents.delegate", "Delegate", RiskTier::mutate);
  // The grant is part of the revision's draft, so the digest from SetUp no longer fits it.
  run_.revision.digest = revision_content_digest(run_.revision);
  run_.agents["writer"].model = "mock:m";
  store_put(kRunKind, run_.id, run_);
  testing::add_agent(*orch_, testing::agent_of("writer"));

  // The step's running call, with its reserved effect.
  const Json input = json(R"({"to":"writer","objective":"Summarise the notes"})");
  auto invocation = Invocation::make("agents.delegate", RiskTier::mutate, input);
  // A fixed id, because the child's id is derived from it.
  invocation.id = "inv-d";
  invocation.status = InvocationStatus::running;
  ASSERT_TRUE(store::store_invocation_put(*store_, "p1-s1", invocation));
  store_put(kEffectKind, effect_record_id(run_.id, invocation.id), testing::running_effect(run_.id, invocation, "p1-s1"));

  const std::string child_id = child_task_id(run_.id, "inv-d");
  // The id depends on nothing but the run's id and the invocation's, so repeating the call under
  // "inv-d" leads to the same child.
  EXPECT_EQ(child_id, "t-" + blake3_hex("ar-1/inv-d"));
  auto first = std::async(std::launch::async, [&] { return automation_agents_call(context(), "agents.delegate", input, "inv-d", {}); });
  // The child is made and admitted; it ends done, and the call answers it.
  std::optional<TaskRecord> made;
  // The short wait on the future also paces the polling. If the call ends before a child exists,
  // the test fails with its answer instead of looping for ever.
  while (!(made = stored_task(child_id))) {
    if (first.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
      const auto ended = first.get();
      FAIL() << "the call ended before its child was made: " << (ended ? ended->dump() : ended.error().text());
    }
  }
  EXPECT_EQ(made->owner, "writer");
  EXPECT_EQ(made->run, run_.id);
  // The stored record is edited rather than written with put_task, which would replace the fields
  // the delegation gave it.
  made->state = TaskState::done;
  made->result = "notes of " + child_id;
  ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
    return orch_store(store::store_tx_record_upsert(tx, kTaskRecordKind, made->id, made->write_json()));
  }));
  const auto answered = first.get();
  ASSERT_TRUE(answered) << answered.error().text();
  ASSERT_EQ((*answered)["results"].size(), 1u);
  EXPECT_EQ((*answered)["results"][0]["task"], child_id);
  EXPECT_EQ((*answered)["results"][0]["result"], "notes of " + child_id);

  // Tasks and child links are counted together, so an extra record of either kind changes the sum.
  const auto rows = [&] {
    return store::store_record_list(*store_, kTaskRecordKind).value().size() +
           store::store_record_list(*store_, kChildKind).value().size();
  };
  const auto before = rows();
  // No second thread is needed here: the child is already done, so the call has nothing to wait
  // for.
  const auto again = automation_agents_call(context(), "agents.delegate", input, "inv-d", {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)["results"][0]["task"], child_id);
  EXPECT_EQ(rows(), before) << "no second child";
}

TEST_F(AutomationAgents, TheChildrensFilesAreHandedToTheStepAndNamedByItsOutput) {
  const Artifact notes = Artifact::make("b3-notes", "notes.md", artifact_kind::Text{}, 5, provenance::Produced{"c-1"});
  // Stored only in the child's scope, so finding it in "p1-s1" later shows that the wait handed it
  // over.
  ASSERT_TRUE(store::store_artifact_put(*store_, "p1-child", notes));
  // Written without child(), which has no way to pass on outputs or another scope.
  store_put(kChildKind, "t-c", Child{run_.id, "s1", std::nullopt, "inv-t-c", "d", "wr-t-c", "t-c"});
  put_task("t-c", TaskState::done, std::nullopt, {artifact_ref_of(notes)}, "p1-child");

  const auto called = automation_agents_call(context(), "agents.wait", json(R"({"tasks":["t-c"]})"), "inv-w", {});
  ASSERT_TRUE(called) << called.error().text();
  EXPECT_EQ((*called)["results"][0]["files"], rec::write_value(std::vector{artifact_ref_of(notes)}));
  const auto handed = store::store_artifact_get(*store_, "p1-s1", notes.id);
  ASSERT_TRUE(handed && *handed) << "the child's file is in the step's scope";

  // The step's call that waited names the child's file in the step's output,
  // once however many calls name it.
  const std::string work_key = "ar-1/s1";
  // Two finished calls under the step's work key carry the same answer, so the file is named twice
  // and must still be listed once.
  for (const char* id : {"inv-w", "inv-w2"}) {
    Invocation call = Invocation::make("agents.wait", RiskTier::read, json(R"({"tasks":["t-c"]})"));
    call.id = id;
    call.status = InvocationStatus::ok;
    call.output = *called;
    call.work = work_key;
    ASSERT_TRUE(store::store_invocation_put(*store_, "p1-s1", call));
  }
  const auto output = agent_step_output(*orch_, "p1-s1", work_key, "done");
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->text, "done");
  EXPECT_EQ(output->files, std::vector{artifact_ref_of(notes)});

  // A file a child named but the step's scope lacks is refused.
  Invocation lost = Invocation::make("agents.wait", RiskTier::read, json(R"({"tasks":["t-x"]})"));
  lost.id = "inv-lost";
  lost.status = InvocationStatus::ok;
  // Written by hand, since no file "b3-gone" is stored. This one name makes the whole output fail,
  // although the two earlier calls still name a file that is there.
  lost.output = json(R"({"results":[{"task":"t-x","files":[{"id":"b3-gone","name":"g","kind":"text"}]}]})");
  lost.work = work_key;
  ASSERT_TRUE(store::store_invocation_put(*store_, "p1-s1", lost));
  const auto refused = agent_step_output(*orch_, "p1-s1", work_key, "done");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a produced file is missing");
}

// Follows the count of waits without threads: two give_back calls bring it to 2, the first
// take_back to 1 with the permits still out, and the second to 0 with both held again.
TEST_F(AutomationAgents, TwoWaitsOfOneTurnGiveThePermitsBackOnceAndTakeThemBackAfterTheLast) {
  auto capacity = std::make_shared<TurnCapacity>("acct");
  capacity->hold(capacity_permits_for(*orch_, "acct")->acquire({}), orch_->task_slots().acquire({}));
  capacity->give_back();
  capacity->give_back();
  EXPECT_FALSE(capacity->holds());
  ASSERT_TRUE(capacity->take_back(*orch_, run_.id, {}));
  EXPECT_FALSE(capacity->holds()) << "one wait still goes on";
  ASSERT_TRUE(capacity->take_back(*orch_, run_.id, {}));
  EXPECT_TRUE(capacity->holds());
  EXPECT_EQ(capacity->waits(), 0u);

  // A run that no longer admits actions keeps them given back.
  capacity->give_back();
  run_.cancel_requested = true;
  // take_back is given only the run's id, so the cancel request has to be in the store to be seen.
  store_put(kRunKind, run_.id, run_);
  const auto taken = capacity->take_back(*orch_, run_.id, {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "this execution no longer admits actions");
  EXPECT_FALSE(capacity->holds());
}

TEST_F(AutomationAgents, AChildThatFailedStopsTheRunWithItsError) {
  const struct {
    std::optional<std::string> error;
    // The order of the rows matters: the first error becomes the run's stop reason and is expected
    // again in the second round.
    std::string stop;
  } cases[] = {{"no disk", "no disk"}, {std::nullopt, std::string(kChildIncomplete)}};
  // The turn's own authority, held as a step's turn holds it.
  auto authority = ExecutionAuthority::open(*orch_, run_.id, true);
  ASSERT_TRUE(authority);
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t-failed-" + std::to_string(++n);
    child(id, "s1", std::nullopt, TaskState::failed, c.error);
    // In the second round the call itself answers kChildIncomplete, as that child has no error,
    // while the authority still reports "no disk".
    const auto called =
        automation_agents_call(context(), "agents.wait", Json::object({{"tasks", Json::array({id})}}), "inv-1", {});
    ASSERT_FALSE(called);
    EXPECT_EQ(reason(called.error()), c.stop);
    EXPECT_EQ((*authority)->stop_reason(), cases[0].stop) << "the first stop reason holds";
    const auto verified = (*authority)->verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, cases[0].stop);
  }
}

}  // namespace
}  // namespace qiv::orchestrate
