/*
 * Tests delegation from a running step against a real store and orchestrator. The fixture stores a
 * run with one running step and a running call, and its helpers turn the latest call into a
 * request, so a test changes the call first and delegates afterwards. The tests cover repeats,
 * refusals that leave no records, the parent's child list against late writes and a killed
 * process, and the parent's lock under concurrent and stopped delegations. Results are checked
 * through returned messages, stored records, the in-memory parent and row counts read by a
 * separate program.
 */
#include "qiv/orchestrate/automation/step_delegation.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/automation/effect_test_support.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;

// Describes whatever action it is asked about as mutating and objects to nothing, so the refusals
// seen in these tests come from the other checks of the delegation.
class AnyGrant : public FrozenGrant {
 public:
  std::expected<runtime::ActionDescriptor, OrchError> descriptor(const ExecutionClaim&, const Run&,
                                                                std::string_view action) override {
    return runtime::ActionDescriptor::make(std::string(action), "Delegate", RiskTier::mutate);
  }
  std::expected<void, OrchError> check(const ExecutionClaim&, const Run&, std::string_view, const Json&,
                                       const runtime::ActionDescriptor&) override {
    return {};
  }
};

// Holds the run, input and invocation id that the helpers share. The run ar-1 belongs to project
// p1 and has its step s1 running in the project p1-s1 below it.
class Delegation : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    ASSERT_TRUE(orch_);
    for (const auto& [id, parent] : {std::pair<std::string, std::optional<std::string>>{"p1", std::nullopt},
                                     {"p1-s1", "p1"}}) {
      Project project = Project::make(id, "");
      project.id = id;
      project.parent = parent;
      ASSERT_TRUE(store::store_project_put(*store_, project));
    }
    run_.id = "ar-1";
    run_.project = "p1";
    run_.automation = "a1";
    run_.revision.draft.name = "d";
    // Taken from the revision as it stands at this point, so changes to the draft belong above
    // this line.
    run_.revision.digest = revision_content_digest(run_.revision);
    run_.phase = RunPhase::running;
    // The same owner id goes into the claim built by request() and into the parent made by
    // add_parent(). Delegation compares those two and refuses the parent if they differ.
    run_.owner = RunOwner{orch_->owner_id(), 1, std::nullopt};
    run_.work = "w-1";
    StepExecution step;
    step.id = "s1";
    step.scope = "p1-s1";
    step.phase = StepPhase::running;
    run_.steps.push_back(step);
    AgentSpec writer, lead;
    writer.name = "writer";
    writer.model = "mock:m";
    lead.name = "lead";
    // The wildcard lets lead hand work to writer. The writer lists nobody, so as a parent it could
    // delegate to no one.
    lead.delegates_to = {"*"};
    run_.agents["writer"] = writer;
    run_.agents["lead"] = lead;
    put_run();
    // Only the target's live agent record is read during a delegation, so the lead needs none.
    testing::add_agent(*orch_, testing::agent_of("writer"));
    // Gives each test a running call from the start, so delegate() works without further
    // preparation.
    call(json(R"({"to":"writer","objective":"Summarise the notes"})"));
  }
  // Delegation reads the run from the store, so a test that changes run_ has to call this before
  // the change counts.
  void put_run() {
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return store_record(tx, kRunKind, run_.id, run_, false);
    }));
  }
  // A running agents.delegate call in the step's project, with its effect.
  void call(Json input, std::optional<std::string> same_call = std::nullopt) {
    input_ = std::move(input);
    auto invocation = Invocation::make("agents.delegate", RiskTier::mutate, input_);
    // Reusing an id makes the call lead to the same child task, which is how a test builds a
    // conflicting repeat. Without it each call gets a child id of its own.
    if (same_call) invocation.id = *same_call;
    invocation.status = InvocationStatus::running;
    ASSERT_TRUE(store::store_invocation_put(*store_, "p1-s1", invocation));
    const Effect effect = testing::running_effect(run_.id, invocation, "p1-s1");
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return store_record(tx, kEffectKind, effect_record_id(run_.id, invocation.id), effect, false);
    }));
    // Together with input_ this describes the latest call, and request() reads both. Changing only
    // one of them yields a request that no longer matches the stored invocation.
    invocation_ = invocation.id;
  }
  // The child id depends on the run and invocation alone, while the digest also covers the step,
  // parent and input. Another brief under the same invocation therefore keeps the child id but
  // changes the digest.
  DelegationRequest request(std::optional<std::string> parent = std::nullopt) const {
    return DelegationRequest{ExecutionClaim{"p1", run_.id, orch_->owner_id()},
                             parent ? "p1-s1" : "p1-s1",
                             "s1",
                             invocation_,
                             parent,
                             child_task_id(run_.id, invocation_),
                             delegation_request_digest(run_.id, "s1", parent, input_),
                             input_};
  }
  // A running parent task of the step that may delegate once.
  TaskRecord add_parent() {
    TaskSpec spec;
    spec.objective = "lead the work";
    TaskRecord parent = TaskRecord::make("t-parent", "p1", "lead", spec, std::nullopt, Budget{}, {}, 1);
    parent.state = TaskState::running;
    parent.run = run_.id;
    parent.execution_step = "s1";
    parent.execution_scope = "p1-s1";
    parent.execution_owner = orch_->owner_id();
    // A budget of one makes the second delegation the first to be refused, which the tests of the
    // child list rely on.
    parent.budget.max_delegations = 1;
    testing::add_task(*orch_, parent);
    return parent;
  }
  std::expected<DelegationOutcome, OrchError> delegate(std::optional<std::string> parent = std::nullopt) {
    AnyGrant grant;
    return delegate_from_step(*orch_, grant, request(std::move(parent)), 5, {});
  }
  // Read by the sqlite3 program, from outside the store.
  long rows(const std::string& sql) {
    const auto r = qiv::testing::run_program("/usr/bin/sqlite3", {(dir_ / "store" / "meta.db").string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::stol(r.out);
  }
  long created() {
    // Packs three counts into one number for a single comparison: 3 projects, 1 session and 3
    // records give 3010003. The digits stay apart while there are fewer than 100 sessions and
    // 10000 records. A full delegation adds one project, one session and three records.
    return rows("SELECT (SELECT count(*) FROM projects)*1000000+(SELECT count(*) FROM sessions)*10000+"
                "(SELECT count(*) FROM records WHERE kind IN ('orch_task','orch_work_submission','automation_child'))");
  }

  std::shared_ptr<Orchestrator> orch_;
  orchestrate::Run run_;
  Json input_;
  std::string invocation_;
};

// Walks one call through its three outcomes: a new child, the stored child for an exact repeat,
// and a refusal when the brief no longer fits the identity.
TEST_F(Delegation, CreatesTheChildOnceAndAnswersARepeat) {
  const auto first = delegate();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->created);
  const auto& child = first->child;
  EXPECT_EQ(child.task, child_task_id(run_.id, invocation_));
  EXPECT_EQ(child.receipt, child_submission_id(child.task));
  const auto task = stored_task(child.task);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->owner, "writer");
  EXPECT_EQ(task->state, TaskState::queued);
  EXPECT_EQ(task->item, "w-1");
  EXPECT_EQ(task->submission, child.receipt);
  // The conversation is read under the child's own scope, since it was inserted into the project
  // created for the child and not into the step's project.
  const auto conversation = store::store_guarded_txn(*store_, *task->execution_scope, [&](store::StoreTxn& tx) {
    return orch_store(store::store_tx_session_get_scoped(tx, *task->conversation));
  });
  ASSERT_TRUE(conversation && *conversation);
  EXPECT_EQ((**conversation)["title"], "Summarise the notes");
  EXPECT_EQ((**conversation)["model"], "mock:m");

  const auto before = created();
  const auto again = delegate();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->child.task, child.task);
  EXPECT_EQ(created(), before);

  // The same call recorded again with another brief names the same child.
  call(json(R"({"to":"writer","objective":"Something else"})"), invocation_);
  EXPECT_EQ(delegate().error().message, "this delegation identity names another brief");
  // A different input than the call's own is refused by the execution check.
  input_ = json(R"({"to":"writer","objective":"Summarise the notes"})");
  // Only input_ is set back here, while the stored invocation still carries the other brief.
  // Admission therefore refuses the request before the stored child and its digest are looked at.
  EXPECT_EQ(delegate().error().message, "the delegation does not match its running invocation");
}

// Each case fails at a different check, and the unchanged count shows that none of the counted
// records remain.
TEST_F(Delegation, RefusalsLeaveNothing) {
  const auto before = created();
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"objective":"o"})", "choose an approved agent"},
      {R"({"to":"stranger","objective":"o"})", "the delegation target was not approved"},
      {R"({"to":"writer","objective":"   "})", "a delegation needs a brief of at most 8000 bytes"},
      {R"({"to":"writer","objective":"o","context":")" + std::string(16001, 'c') + R"("})",
       "the delegation context is too long"},
      {R"({"to":"writer","objective":"o","artifacts":["art:missing"]})", "an explicitly delegated file is unavailable"},
      {R"({"to":"writer","objective":"o","artifacts":"x"})", "invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : cases) {
    // Every case needs its own recorded call. Without one, admission would refuse the changed
    // input before the check under test is reached.
    call(json(c.input));
    const auto r = delegate();
    ASSERT_FALSE(r) << c.input.substr(0, 60);
    EXPECT_EQ(r.error().message, c.message);
    // The call itself stores an invocation and an effect, which are not among the counted rows, so
    // one starting value serves for all cases.
    EXPECT_EQ(created(), before);
  }
  // The brief at its limit passes the brief check and stops at the model.
  run_.agents["writer"].model.reset();
  put_run();
  call(json(R"({"to":"writer","objective":")" + std::string(8000, 'o') + R"("})"));
  // The missing model is noticed after the child's project and conversation have been inserted, so
  // this case also shows that the transaction takes both back.
  EXPECT_EQ(delegate().error().message, "the child's frozen model is missing");
  EXPECT_EQ(created(), before);
}

TEST_F(Delegation, AParentKeepsItsChildAgainstAnOlderCopy) {
  // This copy is kept from before the delegation, so its list of children is empty when it is
  // written late.
  const TaskRecord parent = add_parent();

  const auto first = delegate("t-parent");
  ASSERT_TRUE(first) << first.error().message;
  const auto stored = stored_task("t-parent");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->children, (std::vector<std::string>{first->child.task}));

  // An older copy of the parent, persisted late, does not drop the child.
  TaskCopy older{parent, 0};
  orch_->tasks().persist(older);
  EXPECT_EQ(stored_task("t-parent")->children, (std::vector<std::string>{first->child.task}));

  // A new call gets a new invocation id, so this is not answered as a repeat. The parent now has
  // one child against a budget of one, and 1 >= 1 refuses it.
  call(json(R"({"to":"writer","objective":"one more"})"));
  EXPECT_EQ(delegate("t-parent").error().message, "the parent's delegation budget was reached");
}

// The process is killed the moment a delegation's transaction has
// committed, before anything else of the delegation runs: the program's next
// start finds the parent naming its child, which its budget counts.
TEST_F(Delegation, AParentKeepsItsChildWhenTheProcessIsKilledRightAfterTheCommit) {
  add_parent();
  // Fetched before the fork so that the child process can pass it on just as delegate_from_step
  // passes its in-memory copy.
  const auto parent = orch_->tasks().get("t-parent");
  ASSERT_TRUE(parent);
  const DelegationRequest delegation = request("t-parent");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The transaction as delegate_from_step runs it, with the parent the
    // orchestrator holds in memory.
    AnyGrant grant;
    // Calls the transaction's body directly, which leaves out the later append to the in-memory
    // parent. Only the stored list can then name the child after the restart.
    auto committed = store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return record_step_delegation(tx, grant, delegation, parent, 5);
    });
    // A refused or repeated delegation exits with 1, so the parent process can tell it from the
    // intended kill.
    if (!committed || !committed->created) ::_exit(1);
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Only death by SIGKILL counts as success, because that signal is raised after the commit has
  // been confirmed.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the delegation did not commit: " << status;

  // The orchestrator is released before the store it was opened on, and both are gone before the
  // same directory is opened again.
  orch_.reset();
  store_.reset();
  auto reopened = store::store_open(dir_ / "store");
  ASSERT_TRUE(reopened) << reopened.error().full_text();
  store_ = std::move(*reopened);
  auto hooks = std::make_shared<OpeningHooks>();
  // Loads the stored records while opening. The last two checks need it, since they look for the
  // parent in memory.
  hooks->load = load_records;
  auto c = config();
  c.hooks = hooks;
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened) << opened.error().full_text();
  orch_ = std::move(*opened);
  const std::string child = child_task_id(run_.id, invocation_);
  ASSERT_TRUE(stored_task(child));
  EXPECT_EQ(stored_task("t-parent")->children, (std::vector<std::string>{child}));
  ASSERT_TRUE(orch_->tasks().get("t-parent"));
  EXPECT_EQ(orch_->tasks().get("t-parent")->children, (std::vector<std::string>{child}));
}

// Two delegations from one parent at once: the parent's budget of one lets
// exactly one through, since the second sees the child the first gave it.
TEST_F(Delegation, TwoDelegationsAtOnceFromOneParentShareItsBudget) {
  add_parent();

  // Both requests are built before the threads start, because call() overwrites the fixture's
  // input and invocation id. Each request holds its own copies.
  call(json(R"({"to":"writer","objective":"the first half"})"));
  const auto first_request = request("t-parent");
  call(json(R"({"to":"writer","objective":"the second half"})"));
  const auto second_request = request("t-parent");
  std::optional<std::expected<DelegationOutcome, OrchError>> first, second;
  {
    // Both threads are joined where this block ends, so the results are complete before they are
    // read below.
    std::jthread a([&] {
      AnyGrant grant;
      first = delegate_from_step(*orch_, grant, first_request, 5, {});
    });
    std::jthread b([&] {
      AnyGrant grant;
      second = delegate_from_step(*orch_, grant, second_request, 5, {});
    });
  }
  ASSERT_TRUE(first && second);
  // The values differ only if one call succeeded and the other did not. Which of them wins depends
  // on scheduling, so the test does not fix it.
  EXPECT_NE(first->has_value(), second->has_value());
  const auto& refused = first->has_value() ? *second : *first;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the parent's delegation budget was reached");
  EXPECT_EQ(orch_->tasks().get("t-parent")->children.size(), 1u);
}

// A delegation waiting behind another of its parent gives up when its turn
// is stopped, and gives the parent no child.
TEST_F(Delegation, AStoppedDelegationStopsWaitingForItsParentsLock) {
  add_parent();
  // The guard is held until the test ends, so the delegation below can never get the lock and has
  // to end through its stop token.
  auto busy = orch_->tasks().delegation_lock("t-parent")->acquire({});
  ASSERT_TRUE(busy);

  call(json(R"({"to":"writer","objective":"the first half"})"));
  std::stop_source stop;
  std::optional<std::expected<DelegationOutcome, OrchError>> outcome;
  {
    std::jthread waiting([&] {
      AnyGrant grant;
      outcome = delegate_from_step(*orch_, grant, request("t-parent"), 5, stop.get_token());
    });
    // The stop may arrive before the thread reaches the lock or while it waits there. Both orders
    // lead to the same refusal, so no delay is needed.
    stop.request_stop();
  }
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().message, "the delegation was stopped");
  EXPECT_TRUE(orch_->tasks().get("t-parent")->children.empty());
}

}  // namespace
}  // namespace qiv::orchestrate
