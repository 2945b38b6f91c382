// Tasks run to their end through the worker behind dispatch_ready, on a real
// store: their waits, lanes, capacity, retries and the recording of the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>

#include "qiv/core/records/session.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/execution/agent_pause.hpp"
#include "qiv/orchestrate/execution/ready_task.hpp"
#include "qiv/orchestrate/execution/task_run_test_support.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/harness/turn_task_text.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/eventually.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// A gate a scripted turn waits at until the test opens it.
struct Gate {
  // Guards open and arrived. Turns run on the worker's threads while the test calls wait_arrived
  // and release from its own, so neither field is read or written without it.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  void pass() {
    std::unique_lock lock(mutex);
    // The arrival is counted and announced before the turn waits, so wait_arrived can return while
    // the turn is still held. Turns and test wait on the same condition variable, which is why
    // every change wakes all of them and each checks its own condition again.
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void wait_arrived(int n) {
    std::unique_lock lock(mutex);
    // At least n, not exactly n: the call returns at once when enough turns have come before it.
    // There is no time limit, so a turn that never arrives hangs the test here.
    cv.wait(lock, [&] { return arrived >= n; });
  }
  // Nothing closes the gate again, so a turn that comes after the release passes without waiting.
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// A model that fails every ask with a provider error, or waits until the
// turn is stopped.
class TroubledClient final : public model::ModelClient {
 public:
  explicit TroubledClient(bool waits) : waits_(waits) {}
  model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token stop) const override {
    // The same error on each ask, so a task on this client can end only by using up its attempts.
    if (!waits_) return std::unexpected(model::provider_error("mock", "overloaded"));
    // Nobody notifies this condition variable and its predicate is never true. The wait ends only
    // through the stop token, which wakes it when a stop is requested and lets it return at once
    // if that has already happened. Locals are enough because nothing is shared between asks.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return std::unexpected(model::cancelled_error());
  }
  // Leads to the same error or wait as ask and sends no text to the sink, so the outcome does not
  // depend on which of the two the caller uses.
  model::ReplyResult ask_streamed(std::string_view system, model::Messages messages, model::Tools tools,
                                  const model::TextSink&, std::stop_token stop) const override {
    return ask(system, std::move(messages), std::move(tools), std::move(stop));
  }
  std::string label() const override { return "mock troubled"; }
  std::string spec() const override { return "mock:troubled"; }

 private:
  bool waits_;
};

// A model that answers every ask of a turn with the text; the turn may also
// plan and sum up on it.
std::shared_ptr<model::MockClient> answering_model(const std::string& text) {
  model::MockSetup setup;
  for (int i = 0; i < 4; ++i) setup.replies.push_back(model::ModelReply{.text = text, .tool_calls = {}, .usage = {}});
  return std::make_shared<model::MockClient>(std::move(setup));
}

// The plain path from dispatch to end, checked in the places that must agree: the task's record in
// memory, its finished watch, the agent's state, the events on the feed and the record in the
// store.
TEST_F(TaskRun, AMockModelAnswerEndsTheTaskDoneAndLeavesTheAgentIdle) {
  open_with_harness();
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "The answer is 42.", .tool_calls = {}, .usage = {}}};
  add_bound_agent("x", std::make_shared<model::MockClient>(std::move(mock)));
  add_task(*orch_, task_of("t1", "x"));
  dispatch("t1");

  auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result, "The answer is 42.");
  EXPECT_EQ(end.attempts, 1u);
  EXPECT_TRUE(end.finished_ms);
  // The watch is what tells others that the task is over. It stays false for a task that is put
  // back unfinished, as the tests of interrupted and suspended runs check.
  EXPECT_TRUE(orch_->tasks().finished_watch("t1")->current());
  EXPECT_EQ(orch_->agents().state_of("x"), AgentState::idle);
  EXPECT_TRUE(orch_->agents().get("x")->running.empty());

  std::vector<std::string> kinds;
  // Only the start and the finish are collected, so other events may lie between them. The
  // comparison below holds their order and that each came once.
  for (const auto& e : drain(*feed_)) {
    if (std::holds_alternative<ev::TaskStarted>(e.kind)) kinds.push_back("task_started");
    if (auto* f = std::get_if<ev::TaskFinished>(&e.kind)) {
      kinds.push_back("task_finished");
      EXPECT_EQ(f->state, TaskState::done);
      EXPECT_EQ(f->result, "The answer is 42.");
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"task_started", "task_finished"}));
  // Read from the store and not from the orchestrator's memory, to show that the end was written
  // down as well.
  auto stored = stored_task("t1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, TaskState::done);
}

// An agent whose clients were made for a model account that has since
// changed is bound anew before its run, and the run asks the new clients.
TEST_F(TaskRun, AnAgentWhoseAccountChangedIsBoundAnewBeforeItsRun) {
  open_with_harness();
  // This client fails every ask, so the task can end done only if the run asked the client bound
  // below in its place.
  add_bound_agent("x", std::make_shared<TroubledClient>(false));
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Asked anew.", .tool_calls = {}, .usage = {}}};
  // Sets what the agent's own key is bound to next, under another account. The change of the old
  // account is marked only after this, so the new binding is ready when the run looks for one.
  models_->bind_as(agent_record_id(orch_->project_id(), "x"),
                   ModelBinding{"acct2", "mock:m", std::make_shared<model::MockClient>(std::move(mock)), nullptr});
  models_->mark_account_changed("acct");
  add_task(*orch_, task_of("t1", "x"));
  dispatch("t1");

  auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result, "Asked anew.");
  ASSERT_TRUE(orch_->agents().binding("x"));
  EXPECT_EQ(orch_->agents().binding("x")->account, "acct2");
}

TEST_F(TaskRun, TurnsAreRecordedInTheAgentsConversationAndCarriedToItsNextTurn) {
  open_with_harness();
  model::MockSetup mock;
  // One reply for each of the two turns, in order. The request count checked at the end confirms
  // that neither turn asked more than once.
  mock.replies = {model::ModelReply{.text = "The plan is ready.", .tool_calls = {}, .usage = {}},
                  model::ModelReply{.text = "Sent.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("x", client);
  add_task(*orch_, task_of("t1", "x"));
  dispatch("t1");
  ASSERT_EQ(ended("t1").state, TaskState::done);

  // The agent had no conversation: one was made and is its session now.
  const auto session = orch_->agents().get("x")->session;
  ASSERT_TRUE(session);
  add_task(*orch_, task_of("t2", "x"));
  dispatch("t2");
  ASSERT_EQ(ended("t2").state, TaskState::done);
  // The second run goes on in the conversation the first one made. A new one here would lose the
  // first turn from the agent's view.
  EXPECT_EQ(orch_->agents().get("x")->session, session);

  auto turns = store::store_session_turns_recent(*store_, *session, 5);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0]["input"], "Task t1.\n\n== OBJECTIVE ==\ndo t1") << "the brief opens the turn";
  EXPECT_EQ((*turns)[0]["answer"], "The plan is ready.");
  EXPECT_EQ((*turns)[1]["input"], "Task t2.\n\n== OBJECTIVE ==\ndo t2");
  EXPECT_EQ((*turns)[1]["answer"], "Sent.");
  // The second turn saw the first.
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The system text and the messages are searched together, so the test holds that the earlier
  // answer is carried but not in which part of the request.
  std::string seen = requests[1].system;
  for (const auto& m : requests[1].messages) seen += m.content;
  EXPECT_NE(seen.find("The plan is ready."), std::string::npos) << seen;
}

// Admitted work is claimed for this runtime when it is handed to the
// worker, runs in its work conversation, ends with its answer there and
// gives its claim back.
TEST_F(TaskRun, AdmittedWorkIsClaimedAndAnsweredInItsConversation) {
  open_with_harness();
  model::MockSetup mock;
  mock.replies = {model::ModelReply{.text = "Done.", .tool_calls = {}, .usage = {}}};
  auto client = std::make_shared<model::MockClient>(std::move(mock));
  add_bound_agent("x", client);
  TaskSpec spec;
  spec.objective = "Write the note.";
  auto receipt = admit_work_request(*orch_, AgentTarget{"x"}, spec, "r1");
  ASSERT_TRUE(receipt) << receipt.error().full_text();
  ASSERT_TRUE(receipt->task);
  // The lane's key is made from the receipt, so it can be bound only once the request was
  // accepted. It must also be bound before admit_submission, which sets the task going without a
  // call to dispatch.
  models_->bind_as(work_lane_key(orch_->project_id(), *receipt, "x"), ModelBinding{"acct", receipt->model, client, nullptr});
  ASSERT_TRUE(admit_submission(*orch_, receipt->id));

  const auto end = ended(*receipt->task);
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  ASSERT_TRUE(end.result);
  threads_.shutdown();  // the job's last steps follow the task's end
  auto stored = stored_task(*receipt->task);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->execution_owner) << "an ended task's claim is given back";
  auto turns = store::store_session_turns_recent(*store_, receipt->conversation, 5);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  // The person's objective alone opens this turn, without the "Task ..." head and the OBJECTIVE
  // section that open the turn of a task added directly.
  EXPECT_EQ((*turns)[0]["input"], "Write the note.");
  EXPECT_EQ((*turns)[0]["answer"], *end.result);
}

// Admitted work runs on the model its admission recorded, through the lane
// of its work, though its agent was bound to another model since; a lane
// that can no longer give that model fails the task before a turn.
TEST_F(TaskRun, AdmittedWorkRunsOnTheModelItsAdmissionRecorded) {
  open_with_harness();
  // Has no replies to give and must never be asked. Its request list, checked after both cases,
  // shows whether a run went to the agent's own model instead of the lane's.
  auto agents_model = std::make_shared<model::MockClient>(model::MockSetup{});
  auto admitted = answering_model("Done.");
  add_bound_agent("x", agents_model);

  struct Case {
    std::string request;
    std::optional<std::string> lane_model;  // none: the model admission recorded
    std::optional<std::string> error;       // none: the task answers
  };
  const Case cases[] = {
      {"r-same", std::nullopt, std::nullopt},
      {"r-other", "mock:other", std::string(kAdmittedModelUnavailable)},
  };
  // The number of requests the admitted model had after the case before. The first case must raise
  // it and the refused one must leave it as it is; the step at the end is held to the same count.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    TaskSpec spec;
    spec.objective = "Write the note.";
    auto receipt = admit_work_request(*orch_, AgentTarget{"x"}, spec, c.request);
    ASSERT_TRUE(receipt) << receipt.error().full_text();
    ASSERT_TRUE(receipt->task);
    // The agent's model changes after admission.
    bind_agent(*orch_, *models_, "x", agents_model);
    const auto key = work_lane_key(orch_->project_id(), *receipt, "x");
    // For r-other the lane's key now names mock:other while the receipt still names the model
    // recorded at admission. The run must notice that difference and refuse; for r-same the key is
    // left alone.
    if (c.lane_model) models_->set_key_model(key, *c.lane_model);
    models_->bind_as(key, ModelBinding{"acct", receipt->model, admitted, nullptr});
    ASSERT_TRUE(admit_submission(*orch_, receipt->id));
    const auto end = ended(*receipt->task);
    if (c.error) {
      EXPECT_EQ(end.state, TaskState::failed);
      EXPECT_EQ(end.error, c.error);
      EXPECT_EQ(admitted->requests().size(), asked) << "refused before asking the model";
    } else {
      EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
      EXPECT_EQ(end.result, "Done.");
      EXPECT_GT(admitted->requests().size(), asked);
    }
    asked = admitted->requests().size();
  }
  EXPECT_TRUE(agents_model->requests().empty()) << "the agent's own model answered admitted work";

  // An automation's step froze the model its lease named: a lease of its
  // work lane that names another one fails the step before a turn.
  Submission step;
  // The submission is written by hand and put in the store directly, without admission, so that
  // its receipt can name a model of the test's choice.
  step.receipt.id = "wr-step";
  step.receipt.project = orch_->project_id();
  step.receipt.conversation = "c-step";
  step.receipt.work = "w-step";
  step.receipt.model = "mock:frozen";
  step.receipt.task = "t-step";
  step.target = AgentTarget{"x"};
  auto value = step.write_json();
  ASSERT_TRUE(value);
  ASSERT_TRUE(store::store_record_put(*store_, kSubmissionKind, step.receipt.id, orch_->project_id(), *value));
  // The lease says mock:other where the receipt says mock:frozen. The client behind it could still
  // answer, so only the comparison of the names can stop the step.
  models_->bind_as(work_lane_key(orch_->project_id(), step.receipt, "x"), ModelBinding{"acct", "mock:other", admitted, nullptr});
  auto task = task_of("t-step", "x");
  // Ties the task to the stored submission by its id and to the same conversation. The run and
  // step set below mark it as a step of an automation and not as a single request.
  task.submission = step.receipt.id;
  task.conversation = step.receipt.conversation;
  task.run = "r-1";
  task.execution_step = "s1";
  add_task(*orch_, task);
  dispatch(task.id);
  const auto end = ended(task.id);
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, kAdmittedModelUnavailable);
  EXPECT_EQ(admitted->requests().size(), asked);
}

// A task that names a conversation must run in that one. When it is not in the store the task
// fails, and no new conversation is made in its place as for an agent that has none.
TEST_F(TaskRun, AWorkConversationThatIsGoneFailsTheTaskBeforeATurn) {
  open_with_harness();
  auto client = std::make_shared<model::MockClient>(model::MockSetup{});
  add_bound_agent("x", client);
  auto t = task_of("t1", "x");
  t.conversation = "c-deleted";
  add_task(*orch_, t);
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "the work conversation was deleted");
  EXPECT_TRUE(client->requests().empty());
}

TEST_F(TaskRun, APictureNotInTheAgentsFolderFailsTheTaskBeforeATurn) {
  open_with_harness();
  auto client = std::make_shared<model::MockClient>(model::MockSetup{});
  add_bound_agent("x", client);
  auto task = task_of("t1", "x");
  // Nothing in the test puts gone.png into the agent's folder, so the run has to find the picture
  // missing when it prepares the turn.
  task.images = {TaskImage{"gone.png", std::string(64, 'a'), 10}};
  add_task(*orch_, task);
  dispatch("t1");
  const auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "The picture gone.png is not in x's folder.");
  // The refusal comes before an attempt is begun and is not retried, so the count stays at zero. A
  // retryable end before the turn is different: that one counts.
  EXPECT_EQ(end.attempts, 0u);
  EXPECT_TRUE(client->requests().empty());
}

TEST_F(TaskRun, AProviderErrorIsRetriedThenFailedAtMaxAttempts) {
  open_with_harness();
  add_bound_agent("x", std::make_shared<TroubledClient>(false));
  auto t = task_of("t", "x");
  // With two attempts the first failure leads to a retry and the second ends the task, which gives
  // the single TaskRetry event counted below: one fewer than the attempts.
  t.max_attempts = 2;
  add_task(*orch_, t);
  dispatch("t");
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.attempts, 2u);
  ASSERT_TRUE(end.error);
  EXPECT_NE(end.error->find("overloaded"), std::string::npos) << *end.error;
  std::size_t retries = 0;
  for (const auto& e : drain(*feed_)) retries += std::holds_alternative<ev::TaskRetry>(e.kind);
  EXPECT_EQ(retries, 1u);
}

// The client never answers by itself, so only the stop that the task's time limit fires can end
// the turn. That stop is a failure with the limit in its error, not a cancel, and it is not tried
// again.
TEST_F(TaskRun, TheTimeLimitStopsTheTurnOverBudget) {
  open_with_harness();
  add_bound_agent("x", std::make_shared<TroubledClient>(true));
  auto t = task_of("t", "x");
  t.budget.timeout_secs = 30;
  add_task(*orch_, t);
  dispatch("t");
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "budget exceeded: time: 30s");
}

TEST_F(TaskRun, InterruptedRunsPutTheirTasksBackUnfinished) {
  // A runtime that stops interrupts the turn that runs and the run that
  // waits for the agent's lane; both tasks are left for the next process.
  open_with_harness();
  add_bound_agent("x", std::make_shared<TroubledClient>(true));
  add_task(*orch_, task_of("t1", "x"));
  add_task(*orch_, task_of("t2", "x"));
  dispatch("t1");
  // Reads the feed until t1 has started, so that t1 surely holds the lane before t2 is dispatched;
  // otherwise t2 could take it first. Events read here are gone from the feed, and the drain at
  // the end sees only later ones.
  for (;;) {
    auto got = feed_->recv(std::stop_token{});
    auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got);
    // Anything but an event from the feed ends the test here instead of letting the loop go round
    // for good.
    ASSERT_TRUE(event);
    if (std::holds_alternative<ev::TaskStarted>((*event)->kind)) break;
  }
  dispatch("t2");
  wait_queued("t2", "agent x is busy");

  // The interrupt has to come before the shutdown. The turn of t1 waits until it is stopped, and a
  // shutdown that waits for the runs would wait for it too.
  worker_->interrupt_runs();
  threads_.shutdown();
  for (const std::string id : {"t1", "t2"}) {
    SCOPED_TRACE(id);
    const auto record = orch_->tasks().get(id).value();
    EXPECT_EQ(record.state, TaskState::queued);
    // The reason is the same for the task that had a turn and for the one that only waited; for t2
    // it takes the place of "agent x is busy".
    EXPECT_EQ(record.waiting_on, std::string(kRestartedReason));
    // The tasks are not over, so nothing that runs after them may be let go.
    EXPECT_FALSE(orch_->tasks().finished_watch(id)->current());
  }
  for (const auto& e : drain(*feed_)) EXPECT_FALSE(std::holds_alternative<ev::TaskFinished>(e.kind));
}

TEST_F(TaskRun, ADependencyThatFailedFailsTheTaskWithoutATurn) {
  open_with(answering());
  add_bound_agent("x");
  add_task(*orch_, task_of("a", "x", TaskState::done));
  add_task(*orch_, task_of("b", "x", TaskState::failed));
  // Both tasks were added in their end states and no run ended them, so their finished watches are
  // raised by hand. The wait of t then finds both dependencies over.
  for (auto id : {"a", "b"}) orch_->tasks().publish_finished(id);
  auto t = task_of("t", "x");
  t.after = {"a", "b"};
  add_task(*orch_, t);
  dispatch("t");
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "task b, which this task runs after, is failed");
  EXPECT_EQ(turn_count(), 0u);
  // The run waits for all its dependencies at once and gives one reason that names them both, not
  // one reason for each.
  EXPECT_EQ(queued_reasons("t"), std::vector<std::string>{"tasks a, b"});
}

TEST_F(TaskRun, ACancelDuringTheQuestionWaitEndsCancelled) {
  open_with(answering());
  add_bound_agent("x");
  auto t = task_of("t", "x");
  // An unanswered question keeps the task from its turn, so the scripted answer must not be
  // reached.
  t.question = Question{};
  add_task(*orch_, t);
  dispatch("t");
  // Sent straight after the dispatch, without waiting for the question wait to show. The task must
  // end cancelled whether the stop finds the run already waiting or comes just before.
  orch_->tasks().run_stop("t", StopReason::cancelled());
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::cancelled);
  EXPECT_EQ(end.error, "cancelled");
  EXPECT_EQ(turn_count(), 0u);
}

TEST_F(TaskRun, ASecondTaskOfOneAgentWaitsForTheLane) {
  Gate gate;
  open_with([&](Orchestrator&, const TurnRequest& req) {
    // Only t1 is held. If t2 were let into a turn too early it would answer at once and never show
    // the reason the test waits for.
    if (req.task == "t1") gate.pass();
    return TurnOutcome::answered(req.task);
  });
  add_bound_agent("x");
  add_task(*orch_, task_of("t1", "x"));
  add_task(*orch_, task_of("t2", "x"));
  dispatch("t1");
  gate.wait_arrived(1);
  // Dispatched only after t1 has reached its turn, so it is certain which of the two holds the
  // lane.
  dispatch("t2");
  // t2 shows why it waits before t1 goes on.
  wait_queued("t2", "agent x is busy");
  gate.release();
  EXPECT_EQ(ended("t1").result, "t1");
  EXPECT_EQ(ended("t2").result, "t2");
}

// The person's own message runs in the mode of the chat it is said in; other
// work of the agent in that chat asks before it acts, whatever the chat's
// mode.
TEST_F(TaskRun, OnlyThePersonsMessageRunsInItsChatsMode) {
  struct Case {
    std::string agent;
    bool person;
    bool plan_only;
  };
  // Both chats are set to plan mode below. The cases differ only in whether the task is the
  // person's own message, so that alone must decide the outcome.
  const std::vector<Case> cases = {{"asked", true, true}, {"given", false, false}};
  open_with_harness();
  for (const auto& c : cases) {
    model::MockSetup mock;
    mock.replies = {model::ModelReply{.text = "Planned.", .tool_calls = {}, .usage = {}}};
    auto client = std::make_shared<model::MockClient>(std::move(mock));
    const std::string chat = "chat-" + c.agent;
    auto made = runtime::session::session_record_insert(*store_, chat, "p1", CarryPolicy{}, std::nullopt);
    ASSERT_TRUE(made);
    SessionRecord planning = made->record;
    planning.execution_mode = ExecutionMode::plan;
    planning.execution_mode_revision = 1;
    // The mode is written to the stored session before the agent is added and the task dispatched,
    // so the run finds it when it opens the chat.
    ASSERT_TRUE(store::store_session_put(*store_, chat, "p1", *planning.write_json()));
    AgentRecord agent = agent_of(c.agent);
    agent.session = chat;
    add_agent(*orch_, agent);
    bind_agent(*orch_, *models_, c.agent, client);
    auto task = task_of("t-" + c.agent, c.agent);
    task.person = c.person;
    add_task(*orch_, task);
    dispatch(task.id);
    EXPECT_EQ(ended(task.id).state, TaskState::done) << c.agent;
    std::string seen;
    for (const auto& r : client->requests()) {
      for (const auto& m : r.messages) seen += m.content + "\n";
    }
    // Without this check the "given" case would pass on an empty text, in which no prefix can be
    // found.
    ASSERT_FALSE(seen.empty()) << c.agent;
    // Compares both ways: the prefix must be there for the person's message and must be absent for
    // the other task.
    EXPECT_EQ(seen.find(runtime::harness::kPlanOnlyPrefix) != std::string::npos, c.plan_only)
        << c.agent << ": " << seen;
  }
}

// Two orchestrators of one project in this process share an agent's lane: a
// task of the second waits while the first runs one of the same agent.
TEST_F(TaskRun, TwoOrchestratorsOfAProjectShareTheAgentsLane) {
  Gate gate;
  open_with([&](Orchestrator&, const TurnRequest& req) {
    if (req.task == "t1") gate.pass();
    return TurnOutcome::answered(req.task);
  });
  auto c = config();
  // The second orchestrator gets the same models, stop, threads and worker as the first. It still
  // has agents and tasks of its own, which is why x is added and bound in both.
  c.models = models_;
  c.runtime_stop = runtime_stop_;
  c.threads = &threads_;
  c.hooks = std::make_shared<OpeningHooks>(with_task_worker({}, worker_));
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened) << opened.error().full_text();
  auto other = std::move(*opened);
  add_bound_agent("x");
  add_agent(*other, agent_of("x"));
  bind_agent(*other, *models_, "x", nullptr);
  add_task(*orch_, task_of("t1", "x"));
  add_task(*other, task_of("t2", "x"));
  dispatch("t1");
  gate.wait_arrived(1);
  // Goes to the worker directly, because this task belongs to the second orchestrator and not to
  // the fixture's.
  ASSERT_TRUE(worker_->dispatch(*other, "t2"));
  // Polls the second orchestrator's own record for up to ten seconds. The reason must name the
  // agent as busy, although no task of this orchestrator is running.
  EXPECT_TRUE(qiv::testing::eventually(
      [&] {
        auto t2 = other->tasks().get("t2");
        return t2 && t2->waiting_on == "agent x is busy";
      },
      std::chrono::seconds(10)));
  gate.release();
  EXPECT_EQ(ended("t1").result, "t1");
  auto second = wait_task_end(*other, "t2");
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(second->result, "t2");
}

// A task in a side thread notes the thread's lane on its agent while it
// runs, so that ending the agent closes it, and ends it with the run; a
// task of the agent's own conversation notes none.
TEST_F(TaskRun, ASideThreadsLaneIsHeldOnTheAgentOnlyWhileItsTaskRuns) {
  std::mutex mutex;
  std::vector<std::set<std::string>> seen;
  open_with([&](Orchestrator& orch, const TurnRequest& req) {
    // Read inside the turn, while the task runs. It is a copy, so what the test keeps does not
    // change when the run takes its note off the agent.
    auto sessions = StateAccess::state(orch)->agents.at(req.agent).thread_sessions;
    std::lock_guard lock(mutex);
    seen.push_back(std::move(sessions));
    return TurnOutcome::answered(req.task);
  });
  add_bound_agent("x");
  auto side = task_of("t1", "x");
  side.thread = "th1";
  add_task(*orch_, side);
  add_task(*orch_, task_of("t2", "x"));
  dispatch("t1");
  EXPECT_EQ(ended("t1").state, TaskState::done);
  dispatch("t2");
  EXPECT_EQ(ended("t2").state, TaskState::done);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::set<std::string>{orch_->project_id() + "/x/thread/th1"});
  // Shows two things: t2 has no thread and notes none, and the note of t1 was gone by the time t2
  // ran.
  EXPECT_TRUE(seen[1].empty());
  EXPECT_TRUE(StateAccess::state(*orch_)->agents.at("x").thread_sessions.empty());
}

// A side thread's turns talk through a session of their own, opened under
// the thread's key and closed with the run, not through the agent's main
// one; an agent on an agent program has one conversation and is refused.
TEST_F(TaskRun, ASideThreadRunsOnASessionOfItsOwnUnderTheThreadsKey) {
  open_with_harness();
  auto main_model = std::make_shared<model::MockClient>(model::MockSetup{});
  auto thread_model = answering_model("In the thread.");
  add_bound_agent("x", main_model);
  // The thread's key is the project, the agent and the thread joined. Only a session opened under
  // exactly this key reaches thread_model; main_model has no replies and must stay unasked.
  const auto key = orch_->project_id() + "/x/thread/th1";
  models_->bind_as(key, ModelBinding{"acct", "mock:m", thread_model, nullptr});
  const auto scope = orch_->agents().get("x")->scope;
  // Both threads get a conversation in the agent's scope, th2 as well, so that the refusal further
  // down cannot come from a missing conversation.
  for (const char* thread : {"th1", "th2"}) {
    auto made = runtime::session::session_record_insert(*store_, thread, scope, CarryPolicy{}, std::nullopt);
    ASSERT_TRUE(made) << made.error().message();
  }

  auto side = task_of("t1", "x");
  side.thread = "th1";
  add_task(*orch_, side);
  dispatch("t1");
  auto end = ended("t1");
  EXPECT_EQ(end.state, TaskState::done) << end.error.value_or("");
  EXPECT_EQ(end.result, "In the thread.");
  EXPECT_FALSE(thread_model->requests().empty());
  EXPECT_TRUE(main_model->requests().empty()) << "the thread shared the agent's main session";
  const auto lanes = models_->lanes();
  const auto bound = std::ranges::find(lanes, "bind " + key + " -");
  ASSERT_NE(bound, lanes.end());
  // The search starts at the bind, not at the front of the list, so a close counts only if it came
  // after the session was opened.
  EXPECT_NE(std::find(bound, lanes.end(), "close " + key), lanes.end()) << "the thread's session stayed open";

  // Changes the agent's model in the state itself, after t1 has ended. The run of t2 must refuse
  // by what the agent's record says now, though the thread has a conversation.
  StateAccess::state(*orch_)->agents.at("x").record.spec.model = "agent:helper";
  auto refused = task_of("t2", "x");
  refused.thread = "th2";
  add_task(*orch_, refused);
  dispatch("t2");
  end = ended("t2");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "x runs on an agent program, one conversation");
  EXPECT_TRUE(main_model->requests().empty());
}

TEST_F(TaskRun, ATaskLimitOfTwoQueuesTheThirdTask) {
  Gate gate;
  open_with(
      [&](Orchestrator&, const TurnRequest& req) {
        if (req.task != "t3") gate.pass();
        return TurnOutcome::answered(req.task);
      },
      2);
  // The account allows ten and each task has an agent of its own, so neither the account nor a
  // lane can hold t3. Only the limit of two tasks is left as the cause.
  models_->set_limit("acct", 10);
  for (auto name : {"x", "y", "z"}) add_bound_agent(name);
  add_task(*orch_, task_of("t1", "x"));
  add_task(*orch_, task_of("t2", "y"));
  add_task(*orch_, task_of("t3", "z"));
  dispatch("t1");
  dispatch("t2");
  // Both places must be taken before t3 is dispatched; otherwise t3 could get one of them and
  // finish without waiting.
  gate.wait_arrived(2);
  dispatch("t3");
  wait_queued("t3", "capacity: 2 tasks running, the limit");
  gate.release();
  for (auto id : {"t1", "t2", "t3"}) EXPECT_EQ(ended(id).state, TaskState::done);
}

TEST_F(TaskRun, ARetryableTurnIsTriedAgainThenFailedAtMaxAttempts) {
  open_with([&](Orchestrator& orch, const TurnRequest& req) {
    // Begins the run as a real turn does, which raises the attempt count. The test of ends before
    // a turn starts leaves this call out on purpose.
    orch.tasks().begin_run(req.task, RunFacts{});
    std::lock_guard lock(mutex_);
    turns_.push_back(req);
    return TurnOutcome::retryable("provider: overloaded");
  });
  add_bound_agent("x");
  auto t = task_of("t", "x");
  t.max_attempts = 3;
  add_task(*orch_, t);
  dispatch("t");
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "provider: overloaded");
  EXPECT_EQ(turn_count(), 3u);
  std::vector<std::uint64_t> delays;
  for (const auto& e : drain(*feed_)) {
    if (auto* r = std::get_if<ev::TaskRetry>(&e.kind)) delays.push_back(r->delay_ms);
  }
  // Three attempts have two gaps: 1000 ms after the first and 2000 ms after the second, as
  // task_retry_delay_ms gives for 1 and 2 attempts without a base. The third failure ends the task
  // and sends no retry.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{1000, 2000}));
}

TEST_F(TaskRun, ATaskTakenUpBeforeItsRetryTimeWaitsForItOnTheRunsClock) {
  open_with(answering());
  add_bound_agent("x");
  // The cast is unchecked and holds only while the fixture's clock is a ManualClock. A test that
  // sets system_clock() must not do this.
  auto clock = std::static_pointer_cast<const ManualClock>(services_.clock);
  auto t = task_of("t", "x");
  t.retry_at_ms = clock->unix_ms() + 60'000;  // a minute away: no real test waits that long
  add_task(*orch_, t);
  dispatch("t");
  EXPECT_EQ(ended("t").state, TaskState::done);
  EXPECT_EQ(turn_count(), 1u);
  // The test never moves the clock itself, so this shows that the run's own wait carried it to the
  // retry time.
  EXPECT_GE(clock->unix_ms(), *t.retry_at_ms);
  const auto reasons = queued_reasons("t");
  ASSERT_FALSE(reasons.empty());
  EXPECT_TRUE(reasons[0].starts_with("trying again at ")) << reasons[0];
  // The retry time is cleared in the store once it has been waited for, so it does not stay behind
  // on the ended task.
  EXPECT_FALSE(stored_task("t")->retry_at_ms);
}

// A scheduled task waiting for its retry whose schedule cannot be read
// stops, and says why: it ends cancelled with the note as its error, and
// no attempt runs.
TEST_F(TaskRun, AScheduledTaskWhoseScheduleCannotBeReadBeforeItsRetryEndsWithTheNote) {
  open_with(answering());
  add_bound_agent("x");
  // The record exists under the schedule's id, but an empty object is no schedule, so it is the
  // reading that fails and not the lookup.
  ASSERT_TRUE(store::store_record_put(*store_, kScheduleKind, "s-00000009", "p1", Json::object()));
  auto clock = std::static_pointer_cast<const ManualClock>(services_.clock);
  auto t = task_of("t", "x");
  t.schedule = "s-00000009";
  t.retry_at_ms = clock->unix_ms() + 60'000;
  add_task(*orch_, t);
  dispatch("t");
  const auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::cancelled);
  EXPECT_TRUE(end.error.value_or("").starts_with("could not read the schedule before retry: "))
      << end.error.value_or("");
  EXPECT_EQ(stored_task("t")->error, end.error);
  EXPECT_EQ(turn_count(), 0u);
}

// An assembly that fails before its turn starts raises no attempt itself; a
// lasting fault must still end at max_attempts.
TEST_F(TaskRun, RetryableEndsBeforeATurnStartsCountTowardMaxAttempts) {
  // Returns a retryable end without calling begin_run. The worker has to count such an end itself,
  // or a task whose turn never starts would be tried again without end.
  open_with([&](Orchestrator&, const TurnRequest& req) {
    std::lock_guard lock(mutex_);
    turns_.push_back(req);
    return TurnOutcome::retryable("store: disk I/O error");
  });
  add_bound_agent("x");
  auto t = task_of("t", "x");
  t.max_attempts = 2;
  add_task(*orch_, t);
  dispatch("t");
  auto end = ended("t");
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(turn_count(), 2u);
  EXPECT_EQ(end.attempts, 2u);
}

TEST_F(TaskRun, TurnEndsMapToTheirTaskEnds) {
  struct Case {
    TurnOutcome turn;
    TaskState state;
    std::optional<std::string> result;
    std::optional<std::string> error;
  };
  // Covers an answer, a failure that keeps its result, a failure without one, and a budget stop,
  // whose text gets "budget exceeded: " put before it. None of them is retryable, so each task
  // takes one turn.
  const std::vector<Case> cases = {
      {TurnOutcome::answered("r"), TaskState::done, "r", std::nullopt},
      {TurnOutcome::failed_with_result("r", "not saved"), TaskState::failed, "r", "not saved"},
      {TurnOutcome::failed("out of credit"), TaskState::failed, std::nullopt, "out of credit"},
      {TurnOutcome::stopped(StopReason::budget("time: 30s")), TaskState::failed, std::nullopt,
       "budget exceeded: time: 30s"},
  };
  std::size_t i = 0;
  // The turn reads i by reference on a worker's thread. That works because the loop raises i only
  // after ended has returned for the current task, when no turn is running.
  open_with([&](Orchestrator&, const TurnRequest&) { return cases[i].turn; });
  add_bound_agent("x");
  for (; i < cases.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    add_task(*orch_, task_of(id, "x"));
    dispatch(id);
    auto end = ended(id);
    EXPECT_EQ(end.state, cases[i].state) << i;
    EXPECT_EQ(end.result, cases[i].result) << i;
    EXPECT_EQ(end.error, cases[i].error) << i;
  }
}

TEST_F(TaskRun, APauseMidTurnWaitsSuspendedThenResumes) {
  Gate gate;
  // With the real clock and a recheck an hour away, the regular check cannot come round during the
  // test. The run can go on only because the resume wakes it. Both must be set before the
  // orchestrator is opened.
  services_.clock = system_clock();
  services_.suspended_recheck = std::chrono::hours(1);  // the watch wakes the run
  open_with([&](Orchestrator& orch, const TurnRequest& req) {
    {
      std::lock_guard lock(mutex_);
      turns_.push_back(req);
      // The first turn goes on to the gate and the second answers. The lock ends with this block,
      // since a turn held at the gate with mutex_ would block everyone else who needs it.
      if (turns_.size() > 1) return TurnOutcome::answered("after the pause");
    }
    gate.pass();
    // The stop reason is read without a check, so it must be set by now. The test sees to that by
    // pausing the agent before it opens the gate.
    return TurnOutcome::stopped(*orch.tasks().stop_reason(req.task));
  });
  add_bound_agent("x");
  add_task(*orch_, task_of("t", "x"));
  dispatch("t");
  gate.wait_arrived(1);
  // The scripted turn does not report its start, so the test notes t as running on x. The pause
  // then finds a running task to stop.
  orch_->agents().task_started("x", "t", std::nullopt);
  ASSERT_TRUE(pause_agent(*orch_, "x"));
  gate.release();
  // The resume must come after the run has shown that it waits; an earlier one would not test the
  // waking of a suspended run.
  wait_queued("t", "agent x is suspended");
  ASSERT_TRUE(resume_agent(*orch_, "x"));
  auto end = ended("t");
  EXPECT_EQ(end.result, "after the pause");
  std::lock_guard lock(mutex_);
  ASSERT_EQ(turns_.size(), 2u);
  EXPECT_FALSE(turns_[0].resuming);
  EXPECT_TRUE(turns_[1].resuming);
}

TEST_F(TaskRun, AStoppingRuntimeEndsTheWaitsOfSuspendedAgentsTasksAndLeavesThemSuspended) {
  // x is paused mid-turn, so its suspension fired the run's scope; y was
  // suspended before its task started. Neither run is left waiting for a
  // resume that never comes once the runtime stops.
  Gate gate;
  services_.clock = system_clock();
  services_.suspended_recheck = std::chrono::hours(1);
  services_.runtime_stop = runtime_stop_;
  open_with([&](Orchestrator& orch, const TurnRequest& req) {
    gate.pass();
    return TurnOutcome::stopped(*orch.tasks().stop_reason(req.task));
  });
  add_bound_agent("x");
  add_bound_agent("y");
  // Paused before its task exists, so ty never reaches the gate. Its run waits as suspended from
  // the start, while tx gets there through a stopped turn.
  ASSERT_TRUE(pause_agent(*orch_, "y"));
  add_task(*orch_, task_of("tx", "x"));
  add_task(*orch_, task_of("ty", "y"));
  dispatch("tx");
  gate.wait_arrived(1);
  orch_->agents().task_started("x", "tx", std::nullopt);
  ASSERT_TRUE(pause_agent(*orch_, "x"));
  gate.release();
  wait_queued("tx", "agent x is suspended");
  dispatch("ty");
  wait_queued("ty", "agent y is suspended");

  runtime_stop_->cancel();
  worker_->interrupt_runs();
  // The shutdown waits for the runs, so it is moved to another thread where the test can limit the
  // wait to twenty seconds. If that passes, both agents are resumed so that the runs can end and
  // the wait below does not hang.
  auto joined = std::async(std::launch::async, [this] { threads_.shutdown(); });
  if (joined.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the runs of suspended tasks did not end when the runtime stopped";
    std::ignore = resume_agent(*orch_, "x");
    std::ignore = resume_agent(*orch_, "y");
  }
  joined.wait();
  for (const std::string id : {"tx", "ty"}) {
    SCOPED_TRACE(id);
    const auto record = orch_->tasks().get(id).value();
    // Suspended and not queued, unlike the tasks of other interrupted runs: the agents are still
    // paused, and the tasks have to wait for a resume in the next process too.
    EXPECT_EQ(record.state, TaskState::suspended);
    EXPECT_FALSE(orch_->tasks().finished_watch(id)->current());
  }
  for (const auto& e : drain(*feed_)) EXPECT_FALSE(std::holds_alternative<ev::TaskFinished>(e.kind));
}

TEST(TaskRetryDelay, DoublesUpToSixAndSaturates) {
  struct Case {
    std::uint32_t attempts;
    std::optional<std::uint64_t> base;
    std::uint64_t delay;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Without a base the delay is 500 ms doubled once per attempt, up to six times: 4 attempts give
  // 500 * 16 = 8000, and 9 give the same 32000 as 6. With a base the first attempt waits the base
  // itself: 3 attempts give 3000 * 4 = 12000, and 0 counts like 1. For a base of 2^62, 4 attempts
  // would give 2^65, which does not fit in 64 bits, so the largest value is returned.
  const std::vector<Case> cases = {
      {0, std::nullopt, 500},   {1, std::nullopt, 1000}, {4, std::nullopt, 8000},
      {6, std::nullopt, 32000}, {9, std::nullopt, 32000}, {1, 3000, 3000},
      {3, 3000, 12000},         {0, 3000, 3000},          {4, 1ULL << 62, kMax},
      {20, kMax, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(task_retry_delay_ms(c.attempts, c.base), c.delay) << c.attempts;
}

TEST(TaskRetryDelay, TheRetryTimeNeverWrapsIntoThePast) {
  const std::uint64_t now = 1'700'000'000'000;
  EXPECT_EQ(task_retry_at_ms(now, 16000), now + 16000);
  // A plain sum would wrap round to a time just before now and the retry would come at once. It is
  // held at the latest timestamp instead, and so is a now that already lies beyond it, as the next
  // line checks.
  EXPECT_EQ(task_retry_at_ms(now, std::numeric_limits<std::uint64_t>::max()), kLatestTimestampMs);
  EXPECT_EQ(task_retry_at_ms(kLatestTimestampMs + 5, 1), kLatestTimestampMs);
}

TEST(TaskRetryDelay, TheEventErrorIsTrimmedAndCut) {
  EXPECT_EQ(retry_event_error("  boom \n"), "boom");
  auto cut = retry_event_error(std::string(400, 'e'));
  // The limit of 300 counts the text kept; the mark that shows the cut is added after it.
  EXPECT_EQ(cut, std::string(300, 'e') + "…");
}

// A Failed kind ends the task at once, while a Retryable one uses up an attempt and ends it only
// at max_attempts. Missing credit and an unknown action would fail the same way again; an
// overloaded provider or a disk error may pass.
TEST(TurnErrors, KindsThatEndForGoodAndKindsWorthAnotherAttempt) {
  EXPECT_EQ(classify_turn_error(RuntimeError::out_of_credit("acct", "no credit")).kind, TurnOutcome::Kind::Failed);
  EXPECT_EQ(classify_turn_error(RuntimeError::unknown_action("x.y")).kind, TurnOutcome::Kind::Failed);
  EXPECT_EQ(classify_turn_error(RuntimeError::from_provider("overloaded")).kind, TurnOutcome::Kind::Retryable);
  EXPECT_EQ(classify_turn_error(RuntimeError::io("disk")).kind, TurnOutcome::Kind::Retryable);
}

}  // namespace
}  // namespace qiv::orchestrate
