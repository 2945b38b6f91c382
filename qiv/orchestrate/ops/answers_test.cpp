// Answering a task's question and cancelling a task tree, on a real store:
// the refusals, the claims of other runtimes, and the question asked while
// an answer was on its way.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/execution/outcome_watch.hpp"
#include "qiv/orchestrate/ops/answers.hpp"
#include "qiv/orchestrate/ops/queries.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/runtime/engine/approvals.hpp"

// POSIX leaves the declaration of this variable to the program; the child is started with this
// process's environment.
extern char** environ;

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// The time of asking matters only where open questions are put in order, so other tests keep the
// default.
Question question_of(std::string id, std::uint64_t asked_ms = 5) {
  Question q;
  q.id = std::move(id);
  q.asked_ms = asked_ms;
  return q;
}

// An unfinished task with an unanswered question is what answer_question accepts. Tests start from
// this and change one thing to bring about a refusal.
TaskRecord asking(std::string id, std::string question = "q1") {
  auto t = task_of(std::move(id), "ana", TaskState::waiting);
  t.question = question_of(std::move(question));
  return t;
}

// A child process that sleeps until it is killed.
class Sleeper {
 public:
  Sleeper() {
    // The argument vector takes pointers to mutable characters, so the words are held in local
    // arrays and not passed as literals.
    char sleep[] = "sleep";
    char seconds[] = "300";
    char* argv[] = {sleep, seconds, nullptr};
    // After a failed start the pid is not to be relied on, so it is set to 0, which kill() ignores
    // and the tests assert against.
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~Sleeper() { kill(); }
  void kill() {
    // Signalling pid 0 would hit this process's whole group, so a child that never started is
    // skipped.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The wait above reaps the child, so no zombie keeps its id in the process table. Clearing the
    // pid then makes the destructor's call do nothing, where a second signal could reach a process
    // that had taken over the id.
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

class Answers : public OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use orch_
    // without checking it.
    ASSERT_TRUE(orch_);
    add_agent(*orch_, agent_of("ana"));
  }

  // Folds the result into one string, so a table can compare successes and refusals alike.
  std::string answer(std::string_view task, std::optional<std::string> question = std::nullopt,
                     ApprovalDecision decision = ApprovalDecision::allow_once) {
    auto got = answer_question(*orch_, task, question, decision);
    return got ? "ok" : got.error().full_text();
  }
  std::string cancel(std::string_view task) {
    auto got = task_cancel(*orch_, task);
    return got ? "ok" : got.error().full_text();
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(Answers, RefusalsComeBeforeAnyChange) {
  auto answered = asking("t-answered");
  answered.question->answer = ApprovalDecision::deny;
  auto done = asking("t-done");
  done.state = TaskState::done;
  auto plain = task_of("t-plain", "ana");
  auto foreign = asking("t-foreign");
  foreign.project = "p2";
  for (auto t : {asking("t1"), answered, done, plain, foreign}) add_task(*orch_, t);
  // Stored, but not in the map.
  auto stored_only = asking("t-stored");
  {
    OrchestratorConfig c = config();
    auto other = Orchestrator::open(std::move(c));
    ASSERT_TRUE(other);
    add_task(**other, stored_only);
    (*other)->tasks().remove(stored_only.id);
  }
  // The order of the checks shows in "t-answered" with "q-other": the question is found to be
  // answered before its id is compared, so the refusal is that the task waits for no answer. Only
  // "t1", whose question is open, gets as far as the id check.
  const struct {
    const char* task;
    std::optional<std::string> question;
    std::string want;
  } cases[] = {
      {"t-none", std::nullopt, "no task `t-none`"},
      {"t-foreign", std::nullopt, "the task belongs to another project"},
      {"t-answered", std::nullopt, "task t-answered waits for no answer"},
      {"t-answered", "q-other", "task t-answered waits for no answer"},
      {"t-done", std::nullopt, "task t-done waits for no answer"},
      {"t-plain", std::nullopt, "task t-plain waits for no answer"},
      {"t1", "q-earlier", "that approval is no longer pending"},
  };
  // Subscribed after the tasks were added, so an event in the feed could only come from the
  // answers below.
  auto feed = orch_->events().subscribe();
  for (const auto& c : cases) EXPECT_EQ(answer(c.task, c.question), c.want) << c.task;
  EXPECT_TRUE(drain(feed).empty());
  EXPECT_FALSE(stored_task("t1")->question->answer);
  EXPECT_EQ(cancel("t-none"), "no task `t-none`");
  EXPECT_EQ(cancel("t-foreign"), "the task belongs to another project");
  EXPECT_FALSE(orch_->tasks().stop_reason("t-foreign"));
}

TEST_F(Answers, AnAnswerIsRecordedAnnouncedAndWakesTheRun) {
  add_task(*orch_, asking("t1"));
  // The watch is taken before the answer, as a waiting run would hold it. answer_question
  // publishes the current value plus one, which is the change checked below.
  auto changes = orch_->tasks().change_watch("t1");
  const auto before = changes->current();
  auto feed = orch_->events().subscribe();
  EXPECT_EQ(answer("t1", "q1", ApprovalDecision::allow_always), "ok");
  EXPECT_EQ(stored_task("t1")->question->answer, ApprovalDecision::allow_always);
  EXPECT_NE(changes->current(), before);
  auto events = drain(feed);
  ASSERT_EQ(events.size(), 1u);
  auto* a = std::get_if<ev::Answered>(&events[0].kind);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->task, "t1");
  EXPECT_EQ(a->question, "q1");
  EXPECT_EQ(a->decision, ApprovalDecision::allow_always);
  // The answer leaves the task's state alone, so it is the recorded answer that takes the question
  // off the open list and makes a second attempt fail.
  EXPECT_TRUE(orch_->tasks().open_questions().empty());
  EXPECT_EQ(answer("t1"), "task t1 waits for no answer");
}

// Nobody is there to ask.
class NoAsker final : public runtime::ApprovalAsker {
 public:
  // The decisions in the test go straight to answer_question, so this asker is there only because
  // Approvals is built with one.
  std::optional<ApprovalDecision> ask_person(const ApprovalRequest&, std::stop_token) override {
    return ApprovalDecision::deny;
  }
};

TEST_F(Answers, ARecordedAnswerKeepsWhatItGrants) {
  auto approvals = std::make_shared<runtime::Approvals>(std::make_shared<NoAsker>());
  approvals->set_route(store_, "p1");
  auto c = config();
  c.approvals = approvals;
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened);
  auto& orch = **opened;
  add_agent(orch, agent_of("ana"));
  // Of the decisions, allow_always leaves a lasting grant and no session grant, allow_session the
  // reverse, and allow_once and deny leave neither. The last row is the exception: a request
  // marked to be asked each time keeps no grant even under allow_always.
  const struct {
    const char* class_;
    ApprovalDecision decision;
    bool each_time;
    bool session;
    bool lasting;
  } cases[] = {
      {"files.write", ApprovalDecision::allow_always, false, false, true},
      {"shell.run", ApprovalDecision::allow_session, false, true, false},
      {"web.fetch", ApprovalDecision::allow_once, false, false, false},
      {"mail.send", ApprovalDecision::deny, false, false, false},
      {"net.post", ApprovalDecision::allow_always, true, false, false},
  };
  for (const auto& c : cases) {
    // Each case has its own task and its own class, so a grant left by one row cannot satisfy the
    // check of another.
    auto t = asking(std::string("t-") + c.class_);
    t.question->request.action = c.class_;
    t.question->request.class_ = c.class_;
    t.question->request.ask_each_time = c.each_time;
    add_task(orch, t);
    ASSERT_TRUE(answer_question(orch, t.id, std::nullopt, c.decision)) << c.class_;
    EXPECT_EQ(approvals->load_grants(c.class_), c.lasting) << c.class_;
    const auto session = approvals->list_grants();
    EXPECT_EQ(std::ranges::find(session, c.class_) != session.end(), c.session) << c.class_;
  }
}

TEST(AnswerRule, AnAnswerLandsOnlyOnTheQuestionThePersonAnswered) {
  // The answer passed its checks for q1; the run asked q2 before the answer
  // was written.
  auto task = asking("t1", "q2");
  EXPECT_FALSE(answer_if_still_asked(task, "q1", ApprovalDecision::allow_once));
  EXPECT_FALSE(task.question->answer) << "q2 waits for its own answer";
  // This is a fresh question without an answer, so the first decision is written and the second,
  // for the same id, is turned away.
  task.question = question_of("q1");
  EXPECT_TRUE(answer_if_still_asked(task, "q1", ApprovalDecision::deny));
  EXPECT_EQ(task.question->answer, ApprovalDecision::deny);
  EXPECT_FALSE(answer_if_still_asked(task, "q1", ApprovalDecision::allow_always)) << "answered once";
  EXPECT_EQ(task.question->answer, ApprovalDecision::deny);
  // A task whose question has gone takes no answer either, so the rule can be applied to whatever
  // record is found at the time of writing.
  task.question.reset();
  EXPECT_FALSE(answer_if_still_asked(task, "q1", ApprovalDecision::deny));
}

TEST_F(Answers, ClaimsOfOtherRuntimesDecideByTheLivenessOfTheirProcess) {
  Sleeper live;
  ASSERT_GT(live.pid(), 0);
  Sleeper killed;
  ASSERT_GT(killed.pid(), 0);
  const auto killed_pid = static_cast<std::uint32_t>(killed.pid());
  // The start mark has to be read while the child still runs; after the kill there is no process
  // left to read it from.
  const auto killed_start = process_start_of(killed_pid);
  killed.kill();
  const auto own = current_process_id();
  const auto own_start = current_process_start();
  // The mark is dereferenced in the table below, so the test stops here when the platform gives
  // none.
  ASSERT_TRUE(own_start);
  // Pid and start mark must both fit a running process for a foreign claim to hold. In the
  // reused-id case the pid is this live process, but the mark is one higher than the real one, so
  // the claimant counts as gone and the call is allowed. For this orchestrator's own claim the
  // owner matches first, and liveness is not asked about.
  const struct {
    const char* what;
    std::optional<std::string> owner;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> start;
    bool refused;
  } cases[] = {
      {"a live claimant", "other", static_cast<std::uint32_t>(live.pid()), process_start_of(live.pid()), true},
      {"a killed claimant", "other", killed_pid, killed_start, false},
      {"this process's id reused by another runtime's record", "other", own, *own_start + 1, false},
      {"this process as the other runtime", "other", own, own_start, true},
      {"this orchestrator's own claim", orch_->owner_id(), own, own_start, false},
      {"a claim without a process", "other", std::nullopt, std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    auto t = asking(id);
    // Without a submission the ownership check returns early and the claim fields would have no
    // effect.
    t.submission = "s-1";
    t.execution_owner = c.owner;
    t.pid = c.pid;
    t.pid_start = c.start;
    add_task(*orch_, t);
    const std::string want = c.refused ? "this work is running in another live runtime; use its connection" : "ok";
    // The cancel goes first and, where it is allowed, only asks the task to stop: the record stays
    // unfinished with its question open, so the answer after it can still succeed.
    EXPECT_EQ(cancel(id), want) << c.what;
    EXPECT_EQ(answer(id), want) << c.what;
  }
  // Without a submission the claim is not looked at.
  auto t = asking("t-free");
  t.execution_owner = "other";
  t.pid = static_cast<std::uint32_t>(live.pid());
  t.pid_start = process_start_of(live.pid());
  add_task(*orch_, t);
  // The same live claimant was refused in the first case of the table; the missing submission is
  // the only thing that lets this one through.
  EXPECT_EQ(answer("t-free"), "ok");
}

TEST_F(Answers, ACancelReachesEveryUnfinishedTaskOfTheTree) {
  // The root is already done while "t-a" and "t-a1" below it are not, so the cancel must walk on
  // through a finished task to reach them.
  auto root = task_of("t-root", "ana", TaskState::done);
  root.children = {"t-a", "t-b"};
  auto a = task_of("t-a", "ana", TaskState::suspended);
  a.children = {"t-a1"};
  for (auto t : {root, a, task_of("t-a1", "ana", TaskState::running), task_of("t-b", "ana", TaskState::cancelled)}) {
    add_task(*orch_, t);
  }
  // Puts a suspension in place beforehand, so that the cancel has a stop reason to replace.
  orch_->tasks().run_stop("t-a", StopReason::suspend());
  EXPECT_EQ(cancel("t-root"), "ok");
  EXPECT_FALSE(orch_->tasks().stop_reason("t-root")) << "a finished task stays as it is";
  EXPECT_FALSE(orch_->tasks().stop_reason("t-b"));
  EXPECT_EQ(orch_->tasks().stop_reason("t-a")->kind, StopKind::Cancelled) << "a cancel replaces a suspension";
  EXPECT_EQ(orch_->tasks().stop_reason("t-a1")->kind, StopKind::Cancelled);
  // A repeated cancel is accepted as well, since the task is still known, and the finished root
  // keeps its state.
  EXPECT_EQ(cancel("t-root"), "ok");
  EXPECT_EQ(orch_->tasks().get("t-root")->state, TaskState::done);
}

TEST_F(Answers, QueriesCopyAndOrder) {
  auto zed = agent_of("Zed");
  auto alpha = agent_of("alpha");
  auto early = agent_of("early");
  early.created_ms = 10;
  for (auto a : {zed, alpha, early}) add_agent(*orch_, a);
  std::vector<std::string> names;
  for (const auto& a : orch_->agents().list()) names.push_back(a.name);
  // "early" leads by its creation time. The others follow in byte order, where capitals precede
  // small letters, so "Zed" comes before "alpha"; "ana" was added first and is still last.
  EXPECT_EQ(names, (std::vector<std::string>{"early", "Zed", "alpha", "ana"}));
  // Names are matched exactly: neither a difference in case nor a leading space is forgiven.
  EXPECT_FALSE(orch_->agents().get("zed"));
  EXPECT_FALSE(orch_->agents().get(" Zed"));
  EXPECT_TRUE(orch_->agents().get("Zed"));
  EXPECT_FALSE(orch_->tasks().get("t1"));
  EXPECT_FALSE(orch_->schedules().get("s-1"));
  auto reporting = task_of("t-reporting", "ana");
  reporting.report_to = "c-1";
  add_task(*orch_, reporting);
  EXPECT_EQ(task_result_conversation(*orch_, "t-reporting"), "c-1");
  EXPECT_FALSE(task_result_conversation(*orch_, "t-none"));

  auto later = asking("t-later", "q-later");
  later.question->asked_ms = 50;
  auto sooner = asking("t-sooner", "q-sooner");
  sooner.question->asked_ms = 7;
  auto finished = asking("t-finished", "q-finished");
  // The question has no answer, but the task has ended, so it must appear neither in the open list
  // nor in the search by question id.
  finished.state = TaskState::failed;
  for (auto t : {later, sooner, finished}) add_task(*orch_, t);
  std::vector<std::string> open;
  for (const auto& t : orch_->tasks().open_questions()) open.push_back(t.id);
  // Ordered by time of asking, 7 before 50, although the later question was added first.
  EXPECT_EQ(open, (std::vector<std::string>{"t-sooner", "t-later"}));

  const std::vector<std::shared_ptr<Orchestrator>> all{orch_};
  // The search takes a question id alone and returns the task together with the orchestrator that
  // holds it, which is what a caller needs to answer.
  auto found = find_open_question(all, "q-later");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->task, "t-later");
  EXPECT_EQ(found->orchestrator, orch_);
  EXPECT_FALSE(find_open_question(all, "q-finished"));
  ASSERT_EQ(answer("t-later", "q-later"), "ok");
  EXPECT_FALSE(find_open_question(all, "q-later")) << "answered a moment ago";
}

}  // namespace
}  // namespace qiv::orchestrate
