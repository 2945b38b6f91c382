// Reopening a project: records seeded into a real store, an orchestrator
// opened over it with the loading hooks, and what the state and the store
// then hold.
#include "qiv/orchestrate/state/loading.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/records/saved_result.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/session/interrupted.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::orchestrate {
namespace {

using testing::agent_of;
using testing::task_of;

// Start time of the seeded tasks. Calls are placed a few milliseconds to either side of it to fall
// inside or outside the cut-off check.
constexpr std::uint64_t kStarted = 1'699'000'000'000;

// Puts records straight into the store and opens an orchestrator over them. The hooks note which
// ids loading hands them, so a test can check what was announced apart from what the state holds.
// restarted_ is replaced by each successful load, while the other lists grow over several
// openings.
class Reopening : public testing::OrchFixture {
 public:
  using OrchFixture::exec;

  // Opens with the loading hooks, recording the hooks loading calls; with
  // `threads`, as inside the runtime (claims are made).
  std::expected<std::shared_ptr<Orchestrator>, OrchError> reopen(bool threads = false) {
    auto hooks = std::make_shared<OpeningHooks>();
    // Keeps a copy of the ids and passes the result on unchanged. The hooks hold a pointer to the
    // fixture, so it has to outlive the orchestrator.
    hooks->load = [this](Orchestrator& orch) {
      auto loaded = load_records(orch);
      if (loaded) restarted_ = *loaded;
      return loaded;
    };
    hooks->maintain = maintain_capacity;
    hooks->post_task_outcome = [this](Orchestrator&, const std::string& task) { posted_.push_back(task); };
    hooks->settle_work = [this](Orchestrator&, const TaskRecord& task) -> std::expected<void, OrchError> {
      settled_.push_back(task.id);
      return {};
    };
    hooks->resync_work_submission = [this](Orchestrator&, const std::string& id) -> std::expected<void, OrchError> {
      resynced_.push_back(id);
      return {};
    };
    auto c = config();
    c.hooks = hooks;
    // Without a thread set the orchestrator runs nothing in the background, and submitted tasks
    // are not claimed.
    if (threads) c.threads = &threads_;
    return Orchestrator::open(std::move(c));
  }

  // Takes any JSON, so damaged records can be seeded as well as good ones. Everything goes to
  // project p1. A failed assertion here leaves only this helper, not the test.
  void put(std::string_view kind, std::string_view id, const Json& value) {
    ASSERT_TRUE(store::store_record_put(*store_, kind, id, "p1", value));
  }
  void put_task(const TaskRecord& task) { put(kTaskRecordKind, task.id, task.write_json()); }
  void put_agent(const AgentRecord& agent) {
    // Agents are stored under an id made from the project and the name, not under the name alone.
    put(kAgentRecordKind, agent_record_id("p1", agent.name), agent.write_json());
  }
  // Stores a mutate call. Without an error it is running and has no pid, so loading takes it for
  // cut off; with an error it is failed.
  void put_call(std::string_view scope, std::string action, std::uint64_t created_ms,
                std::optional<std::string> error = std::nullopt) {
    Invocation call = Invocation::make(std::move(action), RiskTier::mutate, Json::object());
    call.status = error ? InvocationStatus::failed : InvocationStatus::running;
    call.error = std::move(error);
    // Milliseconds become nanoseconds. About 1.7e12 times 1e6 is 1.7e18, which still fits a signed
    // 64-bit number.
    call.created_at = Timestamp::from_unix_nanos(static_cast<std::int64_t>(created_ms) * 1'000'000);
    ASSERT_TRUE(store::store_invocation_put(*store_, scope, call));
  }

  // Looks into the database file with a separate program, so the check does not depend on the
  // store's own reading code. The output ends in a newline, which the expected strings include.
  std::string sqlite(const std::string& sql) {
    const auto r = qiv::testing::run_program("/usr/bin/sqlite3", {(store_->root() / "meta.db").string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Answers a copy, so the lock is gone when the caller looks at it. A missing task is noted as a
  // failure and an empty record returned, which lets the remaining checks go on.
  TaskRecord loaded_task(Orchestrator& orch, std::string_view id) {
    auto s = StateAccess::state(orch);
    auto it = s->tasks.find(id);
    if (it == s->tasks.end()) {
      ADD_FAILURE() << "no task " << id;
      return {};
    }
    return it->second.record;
  }

  ThreadSet threads_;
  std::vector<std::string> restarted_;
  std::vector<std::string> posted_;
  std::vector<std::string> settled_;
  std::vector<std::string> resynced_;
};

// A running task of agent `owner` with no submission and no run, last run by
// process (pid, start).
TaskRecord running_task(std::string id, std::string owner, std::uint32_t pid, std::optional<std::uint64_t> start) {
  // Running with attempts 1 means that a restart marks it as continuing. No execution owner is
  // set; tests that need one add it.
  TaskRecord task = task_of(std::move(id), std::move(owner), TaskState::running);
  task.attempts = 1;
  task.started_ms = kStarted;
  task.pid = pid;
  task.pid_start = start;
  return task;
}

TEST_F(Reopening, TakesUpWhatAStopCutOff) {
  // A real child process, alive for the whole test, stands for another process that still holds a
  // claim.
  qiv::testing::WaitingChild live;
  const auto live_start = process_start_of(live.pid());
  ASSERT_TRUE(live_start);
  const auto self = current_process_id();
  const auto self_start = current_process_start();
  // The pid is alive but the start time does not match, so the recorded process counts as gone
  // without one having to die.
  const auto gone_start = self_start.value_or(0) + 1;  // this pid, an earlier process

  // Agents: one whose running task's process is gone, one whose current
  // task another live process runs, one whose running task is missing.
  AgentRecord ann = agent_of("ann", AgentState::running);
  ann.scope = "scope-ann";
  // The task stands in both fields, so loading meets its id twice.
  ann.running = {"t-run"};
  ann.current_task = "t-run";
  put_agent(ann);
  AgentRecord bob = agent_of("bob", AgentState::waiting);
  bob.scope = "scope-bob";
  bob.current_task = "t-elsewhere";
  put_agent(bob);
  AgentRecord cy = agent_of("cy", AgentState::running);
  // An empty scope turns the cut-off check off for cy's tasks.
  cy.scope = "";
  cy.running = {"t-missing"};
  put_agent(cy);

  TaskRecord run = running_task("t-run", "ann", self, gone_start);
  run.execution_owner = "old-owner";
  // The first call has no outcome and must get the stopped summary; the second succeeded and must
  // keep its own.
  run.tool_calls.resize(2);
  run.tool_calls[0].id = "c1";
  run.tool_calls[1].id = "c2";
  run.tool_calls[1].ok = true;
  run.tool_calls[1].summary = "wrote it";
  put_task(run);
  // The only running task whose pid and start time both match a live process other than this one,
  // so it alone must stay untouched.
  TaskRecord elsewhere = running_task("t-elsewhere", "bob", live.pid(), live_start);
  elsewhere.execution_owner = "other-owner";
  put_task(elsewhere);
  // One off the child's real start time, as if the pid had been given to a new process.
  put_task(running_task("t-reused-pid", "bob", live.pid(), *live_start + 1));
  // Without a start time a live pid proves nothing, so this task is expected to be queued again.
  put_task(running_task("t-no-start", "bob", live.pid(), std::nullopt));
  // Pid and start time are this process's own. It is still queued, because only another process's
  // claim holds a task back.
  put_task(running_task("t-own", "cy", self, self_start));
  // ann's scope gets a cut-off call after this task's start, yet the open question comes first:
  // the task must wait for its answer and not fail.
  TaskRecord asked = running_task("t-asked", "ann", self, gone_start);
  asked.question = Question{};
  put_task(asked);
  TaskRecord suspended = running_task("t-suspended", "bob", self, gone_start);
  suspended.state = TaskState::suspended;
  put_task(suspended);
  // ann's scope holds a cut-off mutate call made after its task started;
  // bob's only one made a millisecond before.
  put_call("scope-ann", "files.write", kStarted + 5);
  put_call("scope-bob", "files.delete", kStarted - 1);
  TaskRecord early = running_task("t-early", "bob", self, gone_start);
  put_task(early);
  TaskRecord cut = running_task("t-cut", "ann", self, gone_start);
  // Started at +1, before the call at +5, with no question open: the one task here that must fail.
  cut.started_ms = kStarted + 1;
  put_task(cut);
  // The cut-off run of t-run started later than ann's call: nothing cut.
  run.started_ms = kStarted + 10;
  put_task(run);

  // Never attempted, so it is queued but must not be marked as continuing a turn.
  put_task(task_of("t-pending", "ann", TaskState::pending));

  TaskRecord reported = task_of("t-report", "ann", TaskState::done);
  reported.report_to = "chat-1";
  reported.reported = false;
  put_task(reported);
  // Differs from t-report only in being cancelled, which must keep its outcome from being posted.
  TaskRecord cancelled = task_of("t-cancelled", "ann", TaskState::cancelled);
  cancelled.report_to = "chat-1";
  cancelled.reported = false;
  put_task(cancelled);

  // Its last task is done and it has no next time, so nothing keeps it. The second schedule
  // differs only in its id and next_ms, which is enough to stay.
  ScheduleRecord spent;
  spent.id = "s-spent";
  spent.agent = "ann";
  spent.last_task = "t-report";
  put(kScheduleKind, spent.id, rec::write_value(spent));
  ScheduleRecord waiting = spent;
  waiting.id = "s-waiting";
  waiting.next_ms = kStarted;
  put(kScheduleKind, waiting.id, rec::write_value(waiting));

  Board other = Board::make("p1", "chat", "Other", std::nullopt);
  put(kBoardKind, other.id, other.write_json());
  // Names a board that was never stored. The only real board has another goal, so the repair has
  // to make one.
  WorkItem orphan = WorkItem::make("p1", "b-gone", "chat", "Lost");
  put(kWorkItemKind, orphan.id, *orphan.write_json());
  put(kMessageEdgeKind, "m1", Json{{"from", "ann"}, {"to", "bob"}, {"task", nullptr}, {"at_ms", 4}, {"text", "hi"}});
  // An unreadable message edge or schedule only goes missing.
  put(kMessageEdgeKind, "m-bad", Json{{"from", 1}});
  put(kScheduleKind, "s-bad", Json{{"id", "s-bad"}});

  auto feed_probe = reopen();
  ASSERT_TRUE(feed_probe) << feed_probe.error().full_text();
  auto orch = *feed_probe;

  // ---- Agents ----
  {
    // The inner block lets go of the state before loaded_task below takes it again.
    auto s = StateAccess::state(*orch);
    const auto& a = s->agents.at("ann").record;
    EXPECT_EQ(a.state, AgentState::idle);
    EXPECT_TRUE(a.running.empty());
    EXPECT_FALSE(a.current_task);
    const auto& b = s->agents.at("bob").record;
    EXPECT_EQ(b.running, (std::vector<std::string>{"t-elsewhere"}));
    // Loading clears current_task and sets it again when it finds the task still running.
    EXPECT_EQ(b.current_task, "t-elsewhere");
    EXPECT_EQ(b.state, AgentState::waiting);
    EXPECT_TRUE(s->agents.at("cy").record.running.empty()) << "a missing running task is dropped";
    EXPECT_EQ(s->agents.at("cy").record.state, AgentState::idle);
    ASSERT_EQ(s->messages.size(), 1u);
    EXPECT_EQ(s->messages[0].from, "ann");
  }

  // ---- Tasks ----
  struct Expect {
    const char* id;
    TaskState state;
    std::optional<std::string> waiting_on;
    bool restarted;  // in the returned list
    bool pid_kept;
  };
  const std::string again(kRestartedReason);
  const Expect expected[] = {
      {"t-run", TaskState::queued, again, true, false},
      {"t-elsewhere", TaskState::running, std::nullopt, false, true},
      {"t-reused-pid", TaskState::queued, again, true, false},
      {"t-no-start", TaskState::queued, again, true, false},
      {"t-own", TaskState::queued, again, true, false},
      {"t-asked", TaskState::waiting, std::string(kYourAnswer), true, false},
      {"t-suspended", TaskState::suspended, std::nullopt, true, false},
      {"t-early", TaskState::queued, again, true, false},
      {"t-cut", TaskState::failed, std::nullopt, false, false},
      {"t-report", TaskState::done, std::nullopt, false, false},
  };
  for (const auto& e : expected) {
    const TaskRecord task = loaded_task(*orch, e.id);
    EXPECT_EQ(task.state, e.state) << e.id;
    EXPECT_EQ(task.waiting_on, e.waiting_on) << e.id;
    // Counted rather than searched for, so an id listed twice fails as well.
    EXPECT_EQ(std::ranges::count(restarted_, e.id), e.restarted ? 1 : 0) << e.id;
    // Loading leaves the claim fields of a finished task alone, so there is nothing to check for
    // it.
    if (e.state != TaskState::done) {
      EXPECT_EQ(task.pid.has_value(), e.pid_kept) << e.id;
    }
    if (e.restarted) {
      // Read back from the store: the change in memory alone would be lost at the next stop.
      auto stored = stored_task(e.id);
      ASSERT_TRUE(stored) << e.id;
      EXPECT_EQ(stored->state, e.state) << e.id << ": restarted tasks are persisted";
      EXPECT_FALSE(stored->pid) << e.id;
    }
  }
  const TaskRecord t_run = loaded_task(*orch, "t-run");
  EXPECT_EQ(t_run.tool_calls[0].ok, false);
  EXPECT_EQ(t_run.tool_calls[0].summary, kStoppedCallSummary);
  EXPECT_EQ(t_run.tool_calls[1].summary, "wrote it");
  EXPECT_FALSE(t_run.reported);
  {
    // The mark follows the stored state, not the new one: both tasks are now queued, but only
    // t-run had been running.
    auto s = StateAccess::state(*orch);
    EXPECT_TRUE(s->tasks.at("t-run").reload_mark) << "run before (attempts 1, running)";
    EXPECT_FALSE(s->tasks.at("t-pending").reload_mark) << "never run: not marked restarted";
    EXPECT_EQ(s->tasks.at("t-pending").record.state, TaskState::queued);
  }
  // The first run after the stop continues the cut-off turn; a later one does not.
  EXPECT_TRUE(orch->tasks().take_reload_mark("t-run"));
  EXPECT_FALSE(orch->tasks().take_reload_mark("t-run"));
  EXPECT_FALSE(orch->tasks().take_reload_mark("t-pending"));

  const TaskRecord t_cut = loaded_task(*orch, "t-cut");
  EXPECT_EQ(t_cut.error,
            "interrupted: the process stopped while it ran during files.write, which may or may not have happened. "
            "Check, then run the task again");
  // The fixture's clock gives the end time, so it can be compared exactly.
  EXPECT_EQ(t_cut.finished_ms, clock_.now->load());
  EXPECT_EQ(stored_task("t-cut")->state, TaskState::failed);
  EXPECT_EQ(settled_, (std::vector<std::string>{"t-cut"}));
  // The order is fixed, since tasks failed by loading are handled before those that had ended
  // earlier.
  EXPECT_EQ(posted_, (std::vector<std::string>{"t-cut", "t-report"})) << "each outcome posted once, none cancelled";
  // Only the task failed at loading emits an event. t-report ended before this opening and gets
  // its outcome posted without one.
  const auto finished = store::store_events_after(*store_, "orch:p1", 0, 100);
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->size(), 1u);
  EXPECT_EQ(finished->front().value.at("type"), "task_finished");
  EXPECT_EQ(finished->front().value.at("task"), "t-cut");

  // ---- Schedules, boards, work items ----
  {
    auto s = StateAccess::state(*orch);
    EXPECT_FALSE(s->schedules.contains("s-spent"));
    EXPECT_TRUE(s->schedules.contains("s-waiting"));
    ASSERT_EQ(s->works.size(), 1u);
    const auto& moved = s->works.begin()->second;
    ASSERT_TRUE(s->boards.contains(moved.board));
    EXPECT_EQ(s->boards.at(moved.board).goal, "Board");
    EXPECT_EQ(s->boards.at(moved.board).by, "user");
    // The seeded board and the one made for the orphan.
    EXPECT_EQ(s->boards.size(), 2u);
  }
  EXPECT_EQ(sqlite("SELECT id FROM records WHERE kind='orch_schedule' ORDER BY id;"), "s-bad\ns-waiting\n")
      << "the spent schedule is deleted; an unreadable one is left alone";
  EXPECT_EQ(sqlite("SELECT json_extract(json,'$.goal_key') FROM records WHERE kind='orch_board' AND "
                   "json_extract(json,'$.goal')='Board';"),
            "board\n")
      << "the board made for the orphans is stored under its goal's key";
  // The query compares the item's board with the new board's id inside the database and prints 1
  // when they are equal, so no generated id has to be known here.
  EXPECT_EQ(sqlite("SELECT json_extract(json,'$.board') = (SELECT id FROM records WHERE kind='orch_board' AND "
                   "json_extract(json,'$.goal')='Board') FROM records WHERE kind='orch_work';"),
            "1\n");
}

// Empty listings are no error, and with no orphan the repair makes no board.
TEST_F(Reopening, AnEmptyProjectLoadsNothing) {
  auto orch = reopen();
  ASSERT_TRUE(orch) << orch.error().full_text();
  EXPECT_TRUE(restarted_.empty());
  auto s = StateAccess::state(**orch);
  EXPECT_TRUE(s->agents.empty() && s->tasks.empty() && s->messages.empty() && s->schedules.empty() &&
              s->boards.empty() && s->works.empty());
}

// The damaged task is reached through the agent's running list, where it must read. The same kind
// of record found only in the task listing is left out instead, as a later test shows.
TEST_F(Reopening, DamagedRecordsFailTheOpening) {
  struct Case {
    const char* name;
    std::function<void(Reopening&)> seed;
    OrchErrorKind kind;
  };
  const Case cases[] = {
      {"a running task of an agent that does not read",
       [](Reopening& t) {
         AgentRecord agent = agent_of("ann", AgentState::running);
         agent.running = {"t1"};
         t.put_agent(agent);
         t.put(kTaskRecordKind, "t1", Json{{"id", "t1"}});
       },
       OrchErrorKind::Json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each starts from empty tables.
    exec("DELETE FROM records; DELETE FROM invocations;");
    c.seed(*this);
    auto orch = reopen();
    ASSERT_FALSE(orch);
    EXPECT_EQ(orch.error().kind, c.kind) << orch.error().full_text();
  }
}

// Calls of the agent's scope that cannot be listed show no cut-off call:
// the project opens and the task runs again.
TEST_F(Reopening, CallsThatCannotBeListedLeaveTheTaskToRunAgain) {
  AgentRecord agent = agent_of("ann");
  agent.scope = "scope-ann";
  put_agent(agent);
  // Its process counts as gone and it has no open question, so the cut-off check is really
  // reached.
  put_task(running_task("t1", "ann", current_process_id(), current_process_start().value_or(0) + 1));
  // Cut off after the task started, so a readable list would fail the task.
  put_call("scope-ann", "files.write", kStarted + 10);
  put_call("scope-ann", "files.move", kStarted + 20);
  // One broken row makes the whole listing fail, although the row for files.write could still be
  // read.
  exec("UPDATE invocations SET json='{not json' WHERE action='files.move';");
  ASSERT_FALSE(store::store_invocation_list(*store_, "scope-ann")) << "the listing itself must fail";

  // Set up before the opening, since the warning is written during it.
  testing::LogCapture log;
  auto orch = reopen();
  ASSERT_TRUE(orch) << orch.error().full_text();
  const std::string logged = log.text();
  EXPECT_NE(logged.find("could not list the calls to check for one a stop cut off"), std::string::npos) << logged;
  EXPECT_EQ(restarted_, std::vector<std::string>{"t1"});
  const TaskRecord loaded = loaded_task(**orch, "t1");
  EXPECT_EQ(loaded.state, TaskState::queued);
  EXPECT_EQ(loaded.waiting_on, std::string(kRestartedReason));
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(stored_task("t1")->state, TaskState::queued);
  EXPECT_TRUE(posted_.empty() && settled_.empty()) << "nothing was finished";
}

// A task that does not read costs only itself, also where the orphan repair
// reads the tasks again: the rest of the project loads.
TEST_F(Reopening, ATaskThatDoesNotReadIsLeftOutAndTheRestLoads) {
  put_agent(agent_of("ann"));
  // No agent names this task, so it is met only in the listing, where a record that does not read
  // is skipped.
  put(kTaskRecordKind, "t-bad", Json{{"id", "t-bad"}});
  put_task(task_of("t-good", "ann", TaskState::queued));
  auto orch = reopen();
  ASSERT_TRUE(orch) << orch.error().full_text();
  auto s = StateAccess::state(**orch);
  EXPECT_TRUE(s->tasks.contains("t-good"));
  EXPECT_FALSE(s->tasks.contains("t-bad"));
}

// Claims of submitted tasks are made only as inside the runtime (threads).
TEST_F(Reopening, ClaimsSubmittedTasksAndGivesThemBackWhenDropped) {
  qiv::testing::WaitingChild holder;
  TaskRecord task = running_task("t-sub", "ann", holder.pid(), process_start_of(holder.pid()));
  task.submission = "wr-1";
  task.execution_owner = "other-runtime";
  put_agent(agent_of("ann"));
  put_task(task);
  // Has no submission, so opening never claims it and no lease for it exists.
  TaskRecord foreign = task_of("t-foreign", "ann", TaskState::queued);
  put_task(foreign);

  {
    auto orch = reopen(true);
    ASSERT_TRUE(orch) << orch.error().full_text();
    EXPECT_EQ(std::ranges::count(restarted_, "t-sub"), 0) << "a task a live process holds is left alone";
    EXPECT_EQ(loaded_task(**orch, "t-sub").state, TaskState::running);
    // The claim changed nothing, so the first orchestrator got no lease and its end must leave the
    // other owner in place.
    EXPECT_EQ(stored_task("t-sub")->execution_owner, "other-runtime");
  }

  // From here the recorded process is gone, which lets the next opening take the claim over.
  holder.end();
  {
    auto opened = reopen(true);
    ASSERT_TRUE(opened) << opened.error().full_text();
    auto orch = *opened;
    EXPECT_EQ(std::ranges::count(restarted_, "t-sub"), 1);
    const auto claimed = stored_task("t-sub");
    // The store must show the new owner and this process's pid, since other processes judge the
    // claim by them.
    EXPECT_EQ(claimed->execution_owner, orch->owner_id());
    EXPECT_EQ(claimed->pid, current_process_id());
    EXPECT_EQ(claimed->state, TaskState::queued);
    {
      auto s = StateAccess::state(*orch);
      // The task is unfinished, so its lease stays with the entry for as long as the orchestrator
      // lives.
      ASSERT_TRUE(s->tasks.at("t-sub").lease);
    }
    // Another runtime's claim on a task this orchestrator holds no lease for
    // is never released by it.
    TaskRecord other = *stored_task("t-foreign");
    other.execution_owner = "someone-else";
    other.pid = 7;
    put_task(other);
  }
  // Both shared pointers went out of scope with the block, so the orchestrator is gone and its
  // lease has been given back.
  const auto released = stored_task("t-sub");
  EXPECT_FALSE(released->execution_owner);
  EXPECT_FALSE(released->pid);
  EXPECT_FALSE(released->pid_start);
  EXPECT_EQ(stored_task("t-foreign")->execution_owner, "someone-else");
}

// A release names the owner it acts for. A token that does not match changes nothing and is still
// a success; only a task of another project is an error.
TEST_F(Reopening, ReleasesGiveBackOnlyTheirOwnClaims) {
  TaskRecord task = task_of("t1", "ann");
  task.execution_owner = "token-a";
  task.pid = 42;
  task.pid_start = 9;
  put_task(task);
  ASSERT_TRUE(store_release_task_execution_tx(*store_, "p1", "t1", "token-b"));
  EXPECT_EQ(stored_task("t1")->execution_owner, "token-a");
  ASSERT_TRUE(store_release_task_execution_tx(*store_, "p1", "t1", "token-a"));
  EXPECT_FALSE(stored_task("t1")->execution_owner);
  EXPECT_TRUE(store_release_task_execution_tx(*store_, "p1", "missing", "token-a")) << "nothing to do";
  auto foreign = store_release_task_execution_tx(*store_, "p2", "t1", "token-a");
  EXPECT_FALSE(foreign) << "a task of another project is refused";

  struct Case {
    RunPhase phase;
    RunPhase after;
    std::optional<std::string> error;
  };
  // A run waiting for approval keeps its phase when its owner lets go. A running or pending one
  // was cut off, so it becomes interrupted and gets the cut-off error.
  const Case cases[] = {{RunPhase::waiting_approval, RunPhase::waiting_approval, std::nullopt},
                        {RunPhase::running, RunPhase::interrupted, std::string(kRunCutOffError)},
                        {RunPhase::pending, RunPhase::interrupted, std::string(kRunCutOffError)}};
  for (const auto& c : cases) {
    orchestrate::Run run;
    run.id = "r1";
    run.project = "p1";
    run.phase = c.phase;
    run.owner = RunOwner{"token-a", 42, std::nullopt};
    put(kRunKind, run.id, rec::write_value(run));
    // The wrong token leaves the owner in place and is no failure.
    ASSERT_TRUE(store_release_run_execution_tx(*store_, "p1", "r1", "token-b", 7));
    auto unchanged = rec::read<orchestrate::Run>(**store::store_record_get(*store_, kRunKind, "r1"));
    EXPECT_TRUE(unchanged->owner);
    ASSERT_TRUE(store_release_run_execution_tx(*store_, "p1", "r1", "token-a", 7));
    auto stored = rec::read<orchestrate::Run>(**store::store_record_get(*store_, kRunKind, "r1"));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->owner);
    // The last argument of the release becomes the update time, which shows below whether a later
    // release wrote anything.
    EXPECT_EQ(stored->updated_ms, 7u);
    EXPECT_EQ(stored->phase, c.after);
    EXPECT_EQ(stored->error, c.error);
    // Released again, and once its record is gone: nothing to give back,
    // and neither is a failure.
    auto again = store_release_run_execution_tx(*store_, "p1", "r1", "token-a", 8);
    EXPECT_TRUE(again) << again.error().full_text();
    // Still 7 and not 8: with no owner left, the second release does not touch the record.
    EXPECT_EQ(rec::read<orchestrate::Run>(**store::store_record_get(*store_, kRunKind, "r1"))->updated_ms, 7u);
    ASSERT_TRUE(store::store_record_delete(*store_, kRunKind, "r1"));
    auto gone = store_release_run_execution_tx(*store_, "p1", "r1", "token-a", 9);
    EXPECT_TRUE(gone) << gone.error().full_text();
  }
}

// Counts maintenance rounds.
class CountingCapacity final : public testing::ScriptedModels {
 public:
  void maintain(std::stop_token) override { ++rounds; }
  std::atomic<int> rounds{0};
};

TEST_F(Reopening, MaintenanceIsTheCapacitySourcesAndEndsWithTheOrchestrator) {
  auto capacity = std::make_shared<CountingCapacity>();
  auto hooks = std::make_shared<OpeningHooks>();
  // load_records is passed directly, since this test looks at none of the ids the fixture would
  // note.
  hooks->load = load_records;
  hooks->maintain = maintain_capacity;
  auto c = config();
  c.hooks = hooks;
  c.threads = &threads_;
  c.models = capacity;
  auto orch = Orchestrator::open(std::move(c));
  ASSERT_TRUE(orch) << orch.error().full_text();
  // Called by hand for exactly one round, so the count does not depend on the loop's timing.
  maintain_capacity(**orch, {});
  EXPECT_EQ(capacity->rounds, 1);
  // Dropped while the maintenance loop sleeps: the loop ends at once and
  // never calls the source.
  orch->reset();
  // The threads are shut down before the count is read again, so a stray round of the loop would
  // show in it.
  threads_.shutdown();
  EXPECT_EQ(capacity->rounds, 1);
}

TEST(InterruptedCall, IsTheFirstCutOffMutateCallFromTheStart) {
  // Sets no pid, so a running call made here has no owner and counts as cut off unless a pid is
  // added.
  auto call = [](std::string action, std::uint64_t ms, RiskTier risk, InvocationStatus status) {
    Invocation c = Invocation::make(std::move(action), risk, Json::object());
    c.status = status;
    c.created_at = Timestamp::from_unix_nanos(static_cast<std::int64_t>(ms) * 1'000'000);
    return c;
  };
  // Owned by this very process, which is alive, so the call is still going on.
  Invocation alive = call("live", 100, RiskTier::mutate, InvocationStatus::running);
  alive.pid = current_process_id();
  alive.pid_start = current_process_start();
  Invocation marked = call("marked", 100, RiskTier::mutate, InvocationStatus::failed);
  marked.error = std::string(runtime::session::kInterruptedCallError);
  // Each call ahead of marked misses by one condition: 99 lies before the start, read is not of
  // mutate risk, done has ended normally, live has a living owner. later would match too, but
  // comes after marked.
  const std::vector<Invocation> calls = {
      call("before", 99, RiskTier::mutate, InvocationStatus::running),
      call("read", 100, RiskTier::read, InvocationStatus::running),
      call("done", 100, RiskTier::mutate, InvocationStatus::ok),
      alive,
      marked,
      call("later", 101, RiskTier::mutate, InvocationStatus::running),
  };
  auto found = find_interrupted_call(calls, 100);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->action, "marked");
  // The first four calls without marked and later: none of them is cut off, so there is no answer.
  EXPECT_FALSE(find_interrupted_call(std::span(calls).first(4), 100));
}

}  // namespace
}  // namespace qiv::orchestrate
