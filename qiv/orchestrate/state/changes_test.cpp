// Changes of one task or agent: the change in memory, the copy handed back,
// the record in the store, and the order of concurrent changes.
#include "qiv/orchestrate/state/changes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "qiv/core/digest.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::json;
using testing::OrchFixture;
using testing::task_of;

// Drives changes of one task or agent through an orchestrator opened on the fixture's store, and
// compares the views a change must keep equal: the copy handed back, the record in memory reached
// through StateAccess, and the row read back with stored_task or stored_agent. Tests seed records
// with add_task and add_agent before they change them. The fixture's clock_ supplies the times, so
// exact stamps can be expected. The note and key helpers are checked first, without an
// orchestrator. Later tests cover the order of store writes, a store that refuses writes, and what
// watchers and event subscribers see.
class TaskChanges : public OrchFixture {};
class AgentChanges : public OrchFixture {};

// The answer moves to the front wherever it stands and is named once however often it is listed,
// while repeated task ids stay: {"t1", "@answer", "t1"} gives "your answer; tasks t1, t1".
TEST(WaitingNote, JoinsTheAnswerAndTheTasks) {
  struct Case {
    std::vector<std::string> targets;
    const char* note;
  };
  const Case cases[] = {
      {{"@answer", "t1", "t2"}, "your answer; tasks t1, t2"},
      {{"t1"}, "tasks t1"},
      {{"@answer", "@answer"}, "your answer"},
      {{"t1", "@answer", "t1"}, "your answer; tasks t1, t1"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(waiting_note_text(c.targets), c.note);
}

// The key must come out the same whenever the same call is made again, since a remembered decision
// is found by comparing keys. These checks fix which differences in the input's text matter.
TEST(DecisionKey, IsTheCutDigestOfTheActionAndTheCompactInput) {
  // The input is parsed from text with blanks after the colons and commas. The digest expected
  // below is taken over text without them, so spacing in the original JSON has no effect on the
  // key.
  const auto key = decision_key("files.write", json(R"({"path": "a.txt", "n": 1})"));
  EXPECT_EQ(key, blake3_hex("files.write\n{\"path\":\"a.txt\",\"n\":1}").substr(0, 32));
  EXPECT_EQ(key.size(), 32u);
  // Member order does matter: the compact text keeps the order in which members were given, so
  // {"path", "n"} and {"n", "path"} yield different keys, and a decision on one is not found for
  // the other.
  EXPECT_NE(key, decision_key("files.write", json(R"({"n":1,"path":"a.txt"})")));
}

// Each case changes a task that starts as `start` and checks the copy handed
// back; the stored record must equal it.
TEST_F(TaskChanges, EachChangeTouchesItsFieldsAndIsStoredWhole) {
  using Op = std::function<std::optional<TaskRecord>(Orchestrator&)>;
  // One row of the table: start shapes the seeded record, op runs the change under test, and check
  // looks only at the fields that change is about. The comparison of the stored and in-memory
  // records is common to all rows and sits in the loop.
  struct Case {
    const char* what;
    std::function<void(TaskRecord&)> start;
    Op op;
    std::function<void(const TaskRecord&)> check;
  };
  // Two cases capture this vector by reference and pass it as a span, so it has to outlive the
  // table.
  const std::vector<std::string> answer_and_t1{"@answer", "t1"};
  const Case cases[] = {
      {"running clears the note",
       [](TaskRecord& t) {
         // Both fields start away from their expected values, so set_running has to change the
         // state and also drop the note. A running task that kept "tasks t9" would still look
         // blocked.
         t.state = TaskState::waiting;
         t.waiting_on = "tasks t9";
       },
       [](Orchestrator& o) { return o.tasks().set_running("t"); },
       [](const TaskRecord& t) {
         EXPECT_EQ(t.state, TaskState::running);
         EXPECT_FALSE(t.waiting_on);
       }},
      {"waiting replaces the note", [](TaskRecord& t) { t.waiting_on = "old"; },
       [&](Orchestrator& o) { return o.tasks().set_waiting("t", answer_and_t1); },
       [](const TaskRecord& t) {
         EXPECT_EQ(t.state, TaskState::waiting);
         EXPECT_EQ(t.waiting_on, "your answer; tasks t1");
       }},
      {"waiting on nothing stores the empty note", [](TaskRecord&) {},
       [](Orchestrator& o) { return o.tasks().set_waiting("t", {}); },
       [](const TaskRecord& t) { EXPECT_EQ(t.waiting_on, std::optional<std::string>("")); }},
      {"the note alone keeps the state", [](TaskRecord& t) { t.state = TaskState::running; },
       [&](Orchestrator& o) { return o.tasks().set_note("t", answer_and_t1); },
       [](const TaskRecord& t) {
         EXPECT_EQ(t.state, TaskState::running);
         EXPECT_EQ(t.waiting_on, "your answer; tasks t1");
       }},
      {"suspending drops the question",
       [](TaskRecord& t) {
         t.question = Question{"q1", ApprovalRequest{}, 5, std::nullopt};
       },
       [](Orchestrator& o) { return o.tasks().set_suspended("t"); },
       [](const TaskRecord& t) {
         EXPECT_EQ(t.state, TaskState::suspended);
         EXPECT_FALSE(t.question);
       }},
      {"even a finished task is overwritten", [](TaskRecord& t) { t.state = TaskState::done; },
       [](Orchestrator& o) { return o.tasks().set_running("t"); },
       [](const TaskRecord& t) { EXPECT_EQ(t.state, TaskState::running); }},
      {"retry time set", [](TaskRecord&) {}, [](Orchestrator& o) { return o.tasks().set_retry_at("t", 99); },
       [](const TaskRecord& t) { EXPECT_EQ(t.retry_at_ms, 99u); }},
      {"retry time cleared", [](TaskRecord& t) { t.retry_at_ms = 5; },
       [](Orchestrator& o) { return o.tasks().clear_retry_at("t"); },
       [](const TaskRecord& t) { EXPECT_FALSE(t.retry_at_ms); }},
      {"carry cleared in every decision",
       [](TaskRecord& t) {
         // Both entries start with carry set, so a change that stopped after the first decision
         // would be noticed.
         t.decisions = {Decision{"a", ApprovalDecision::deny, 1, true},
                        Decision{"b", ApprovalDecision::allow_once, 1, true}};
       },
       [](Orchestrator& o) { return o.tasks().clear_decision_carry("t"); },
       [](const TaskRecord& t) {
         // Clearing carry resets the flag but removes no decision. The size is asserted first
         // because the next line indexes both entries.
         ASSERT_EQ(t.decisions.size(), 2u);
         EXPECT_FALSE(t.decisions[0].carry || t.decisions[1].carry);
       }},
      {"carry cleared without decisions", [](TaskRecord&) {},
       [](Orchestrator& o) { return o.tasks().clear_decision_carry("t"); },
       [](const TaskRecord& t) { EXPECT_TRUE(t.decisions.empty()); }},
      {"continues", [](TaskRecord&) {}, [](Orchestrator& o) { return o.tasks().set_continues("t", "w-7"); },
       [](const TaskRecord& t) { EXPECT_EQ(t.continues, "w-7"); }},
      {"run time added", [](TaskRecord& t) { t.run_ms = 10; },
       [](Orchestrator& o) { return o.tasks().add_run_ms("t", 15); },
       [](const TaskRecord& t) { EXPECT_EQ(t.run_ms, 25u); }},
      {"a turn without a cost books only its time", [](TaskRecord& t) { t.usage.cost_micro_usd = 3; },
       [](Orchestrator& o) {
         // The turn's start is set 250 ms in the past, so at least that much run time must be
         // booked. The real steady clock is used here, hence a lower bound instead of an exact
         // value; the missing cost leaves the 3 already booked.
         return o.tasks().book_turn("t", std::chrono::steady_clock::now() - std::chrono::milliseconds(250), std::nullopt);
       },
       [](const TaskRecord& t) {
         EXPECT_GE(t.run_ms, 250u);
         EXPECT_EQ(t.usage.cost_micro_usd, 3u);
       }},
      {"a turn with a cost adds it", [](TaskRecord& t) { t.usage.cost_micro_usd = 3; },
       [](Orchestrator& o) { return o.tasks().book_turn("t", std::chrono::steady_clock::now(), 40); },
       [](const TaskRecord& t) { EXPECT_EQ(t.usage.cost_micro_usd, 43u); }},
  };
  // All cases share one orchestrator and one task id; each case seeds "t" again, so no case builds
  // on what an earlier one left.
  auto orch = open();
  ASSERT_TRUE(orch);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record per case, shaped before it is added, so the start values are in place without
    // going through any change under test.
    auto task = task_of("t", "scout");
    c.start(task);
    add_task(*orch, task);
    auto changed = c.op(*orch);
    ASSERT_TRUE(changed);
    c.check(*changed);
    auto stored = stored_task("t");
    ASSERT_TRUE(stored);
    // Comparing the written text covers every field that gets written, not just those a case
    // checks, so a change that reached the copy but not the row fails here.
    EXPECT_EQ(rec::write_text(*stored), rec::write_text(*changed));
    // The same comparison for the record in memory. Together with the line above it shows that all
    // three views agree after one change.
    EXPECT_EQ(rec::write_text(StateAccess::state(*orch)->tasks.at("t").record), rec::write_text(*changed));
  }
}

// A change to an unknown id hands back an empty optional and must not create the record as a side
// effect.
TEST_F(TaskChanges, AnUnknownTaskChangesAndStoresNothing) {
  auto orch = open();
  ASSERT_TRUE(orch);
  const std::vector<std::string> targets{"t1"};
  EXPECT_FALSE(orch->tasks().set_running("nope"));
  EXPECT_FALSE(orch->tasks().set_waiting("nope", targets));
  EXPECT_FALSE(orch->tasks().begin_run("nope", RunFacts{"m", 1, std::nullopt}));
  EXPECT_FALSE(orch->agents().touch("nope"));
  // The result is not looked at here; the call is made to show that an unknown agent is tolerated.
  orch->agents().update_state("nope", AgentState::running);
  // Nothing was added in this test, so a single row of the task kind would mean that one of the
  // calls had stored a record for "nope".
  auto rows = store::store_record_list(*store_, kTaskRecordKind);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// Two runs of one task show what each start replaces and what survives from the run before.
TEST_F(TaskChanges, BeginningARunCountsAttemptsAndRecordsThisProcessWithItsStart) {
  auto orch = open();
  ASSERT_TRUE(orch);
  // The task starts waiting, with a note, one rule and a held-back count of 2, so each of these
  // has to be visibly replaced or cleared by beginning a run.
  auto task = task_of("t", "scout", TaskState::waiting);
  task.waiting_on = "tasks t0";
  task.rules = {RuleRef{"house", 1, "r1"}};
  task.rules_held_back = 2;
  add_task(*orch, task);

  // This run brings rules, so both parts are replaced together: r1 gives way to r2 and the
  // held-back count goes from 2 to 5.
  auto first = orch->tasks().begin_run("t", RunFacts{"mock:a", 120, RunFacts::Rules{{RuleRef{"house", 2, "r2"}}, 5}});
  ASSERT_TRUE(first);
  // Time moves on between the runs. Without this step the equal started_ms below would prove
  // nothing, since both runs would have begun at the same moment.
  clock_.now->fetch_add(1000);
  auto second = orch->tasks().begin_run("t", RunFacts{"mock:b", 80, std::nullopt});
  ASSERT_TRUE(second);

  EXPECT_EQ(second->state, TaskState::running);
  EXPECT_FALSE(second->waiting_on);
  EXPECT_EQ(second->attempts, 2u);
  // started_ms belongs to the first run. A later run keeps it although the clock has advanced by
  // 1000.
  EXPECT_EQ(second->started_ms, first->started_ms);
  EXPECT_EQ(second->model, "mock:b");
  EXPECT_EQ(second->brief_tokens, 80u);
  ASSERT_EQ(second->rules.size(), 1u);  // a run without rules keeps the earlier ones
  EXPECT_EQ(second->rules[0].id, "r2");
  EXPECT_EQ(second->rules_held_back, 5u);
  EXPECT_EQ(second->pid, current_process_id());
  // The start is asserted along with the id because process ids are reused by the system: only the
  // pair tells this process from a later one that was given the same number.
  ASSERT_TRUE(second->pid_start);
  EXPECT_TRUE(process_owner_alive(*second->pid, second->pid_start));
}

// A second decision on the same call replaces the first, and the attempt stored with it is the one
// current when the decision was made.
TEST_F(TaskChanges, ADecisionIsRememberedOncePerKeyAndNeverForAskEachTime) {
  auto orch = open();
  ASSERT_TRUE(orch);
  auto task = task_of("t", "scout");
  // The task begins at attempt 1, so the begin_run between the decisions raises it to 2 and the
  // last decision can be told from the first two.
  task.attempts = 1;
  add_task(*orch, task);

  ApprovalRequest write;
  write.action = "files.write";
  write.input = json(R"({"path":"a"})");
  // Same action, different input: this gives a second key, so the two requests must not share one
  // remembered decision.
  ApprovalRequest other = write;
  other.input = json(R"({"path":"b"})");

  orch->tasks().record_decision("t", write, ApprovalDecision::allow_once);
  orch->tasks().record_decision("t", other, ApprovalDecision::deny);
  orch->tasks().begin_run("t", RunFacts{"m", 1, std::nullopt});
  // This repeats the key of the first call. The old entry is removed and the new one goes to the
  // end, which turns the order {write, other} into {other, write}; the checks below read it in
  // that order.
  orch->tasks().record_decision("t", write, ApprovalDecision::allow_session);

  auto stored = stored_task("t");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->decisions.size(), 2u);
  EXPECT_EQ(stored->decisions[0].key, decision_key("files.write", other.input));
  EXPECT_EQ(stored->decisions[1].key, decision_key("files.write", write.input));
  EXPECT_EQ(stored->decisions[1].decision, ApprovalDecision::allow_session);
  // Attempt 2 comes from the begin_run above. Had the old entry been edited in place without its
  // attempt, this would still be 1.
  EXPECT_EQ(stored->decisions[1].attempt, 2u);
  EXPECT_FALSE(stored->decisions[1].carry);

  ApprovalRequest each = write;
  each.ask_each_time = true;
  // A third input gives a key not seen before, so if this request were remembered, the number of
  // decisions would rise to 3 instead of staying at 2.
  each.input = json(R"({"path":"c"})");
  orch->tasks().record_decision("t", each, ApprovalDecision::allow_always);
  EXPECT_EQ(StateAccess::state(*orch)->tasks.at("t").record.decisions.size(), 2u);
}

// Marking needs two things at once: the task reports to the named recipient, and it ended as done
// or failed. A cancelled task has ended too but is not marked.
TEST_F(TaskChanges, MarkingReportedNeedsTheRecipientAndAFinishedOutcome) {
  struct Case {
    const char* what;
    TaskState state;
    std::optional<std::string> report_to;
    bool reported;
  };
  const Case cases[] = {
      {"done, to this recipient", TaskState::done, "chat-1", true},
      {"failed, to this recipient", TaskState::failed, "chat-1", true},
      {"cancelled", TaskState::cancelled, "chat-1", false},
      {"running", TaskState::running, "chat-1", false},
      {"for another recipient", TaskState::done, "chat-2", false},
      {"for nobody", TaskState::done, std::nullopt, false},
  };
  auto orch = open();
  ASSERT_TRUE(orch);
  for (const auto& c : cases) {
    auto task = task_of("t", "scout", c.state);
    task.report_to = c.report_to;
    // Set outright so that a true value afterwards can only come from mark_reported.
    task.reported = false;
    add_task(*orch, task);
    orch->tasks().mark_reported("chat-1", task);
    // Memory and store are both read, so for the refused cases neither of them may have moved.
    EXPECT_EQ(StateAccess::state(*orch)->tasks.at("t").record.reported, c.reported) << c.what;
    EXPECT_EQ(stored_task("t")->reported, c.reported) << c.what;
  }
}

// Four tasks, of which only two qualify for the move: "a-done" is the oldest but finished, and
// "b-other" belongs to another owner. Of the remaining two, the one created at 3 wins over the one
// created at 4.
TEST_F(TaskChanges, MovingWorkTakesTheOwnersOldestOpenTaskOnThatWork) {
  auto orch = open();
  ASSERT_TRUE(orch);
  auto done = task_of("a-done", "scout", TaskState::done);
  done.work = "w1";
  done.created_ms = 1;
  auto other_owner = task_of("b-other", "lead");
  other_owner.work = "w1";
  other_owner.created_ms = 2;
  auto open_later = task_of("d-open", "scout", TaskState::suspended);
  open_later.work = "w2";
  open_later.created_ms = 4;
  auto open_first = task_of("c-open", "scout", TaskState::waiting);
  open_first.work = "w1";
  open_first.created_ms = 3;
  // The later open task is added before the earlier one, so taking the first one added would pick
  // the wrong task.
  for (const auto& t : {done, other_owner, open_later, open_first}) add_task(*orch, t);

  // Both open tasks sit on a listed work, so the work alone does not decide and the creation time
  // has to.
  const std::vector<std::string> works{"w1", "w2"};
  auto moved = orch->tasks().owner_set_work("scout", works, "w9");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id, "c-open");
  EXPECT_EQ(stored_task("c-open")->work, "w9");
  EXPECT_EQ(stored_task("a-done")->work, "w1");
  // An empty list of works matches no task, so nothing moves; it is not read as "any work".
  EXPECT_FALSE(orch->tasks().owner_set_work("scout", {}, "w9"));
  EXPECT_FALSE(orch->tasks().owner_set_work("nobody", works, "w9"));
}

// Changes are made in memory first and written afterwards, so two writes can arrive in the wrong
// order. This test forces that order by hand.
TEST_F(TaskChanges, AnOlderCopyNeverOverwritesANewerOneInTheStore) {
  auto orch = open();
  ASSERT_TRUE(orch);
  add_task(*orch, task_of("t", "scout"));
  TaskCopy older;
  TaskCopy newer;
  {
    // Both copies are taken while s is held, which fixes which one is newer. The block ends before
    // anything is persisted.
    auto s = StateAccess::state(*orch);
    auto& entry = s->tasks.at("t");
    entry.record.run_ms = 1;
    // changed() takes a snapshot: this copy stays at run_ms 1 although the record goes on to 2.
    older = entry.changed();
    entry.record.run_ms = 2;
    newer = entry.changed();
  }
  // The newer copy is written first. The older one that follows has to be dropped, otherwise the
  // row would fall back from 2 to 1.
  orch->tasks().persist(newer);
  orch->tasks().persist(older);
  EXPECT_EQ(stored_task("t")->run_ms, 2u);
}

// Many threads change one task and one agent at once; whatever order their
// store writes take, the stored records end equal to the ones in memory.
TEST_F(TaskChanges, ConcurrentChangesOfOneRecordLeaveTheNewestInTheStore) {
  auto orch = open();
  ASSERT_TRUE(orch);
  add_task(*orch, task_of("t", "scout"));
  add_agent(*orch, agent_of("scout"));

  // 8 threads of 100 rounds give 800 additions and 800 ended tasks, the totals expected below. A
  // lost update would leave a smaller number.
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  {
    // The jthreads join when this block closes, so the checks after it run when no change is in
    // flight any more.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&orch, i] {
        const std::vector<std::string> targets{"t" + std::to_string(i)};
        for (int round = 0; round < kRounds; ++round) {
          orch->tasks().add_run_ms("t", 1);
          // Only even rounds set the note, so writes of two different kinds of change mix on the
          // same row.
          if (round % 2 == 0) orch->tasks().set_waiting("t", targets);
          // Each thread starts and ends its own task id, so one thread cannot end a task that
          // another has just started.
          orch->agents().task_started("scout", "r" + std::to_string(i), std::nullopt);
          orch->agents().task_ended("scout", "r" + std::to_string(i), TaskState::done);
        }
      });
    }
  }
  const auto memory = StateAccess::state(*orch)->tasks.at("t").record;
  // This shows that the changes in memory do not overwrite one another; the comparison with the
  // stored text below shows that the last write kept was the newest.
  EXPECT_EQ(memory.run_ms, static_cast<std::uint64_t>(kThreads * kRounds));
  auto stored = stored_task("t");
  ASSERT_TRUE(stored);
  EXPECT_EQ(rec::write_text(*stored), rec::write_text(memory));

  const auto agent = StateAccess::state(*orch)->agents.at("scout").record;
  EXPECT_EQ(agent.tasks_done, static_cast<std::uint32_t>(kThreads * kRounds));
  auto stored_scout = stored_agent("p1", "scout");
  ASSERT_TRUE(stored_scout);
  EXPECT_EQ(rec::write_text(*stored_scout), rec::write_text(agent));
}

// Memory is the leading copy: when the store refuses, the change stands, the caller still gets its
// record, and the failure shows up in the log.
TEST_F(TaskChanges, AFailedStoreWriteKeepsTheChangeAndIsLogged) {
  testing::LogCapture log;
  auto orch = open();
  ASSERT_TRUE(orch);
  add_task(*orch, task_of("t", "scout"));
  // One trigger refuses updates and the next refuses inserts, so the write fails whichever of the
  // two statements the store uses.
  exec("CREATE TRIGGER refuse_tasks BEFORE UPDATE ON records BEGIN SELECT RAISE(ABORT, 'records refused'); END");
  exec("CREATE TRIGGER refuse_new_tasks BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'records refused'); END");

  auto changed = orch->tasks().add_run_ms("t", 7);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->run_ms, 7u);
  EXPECT_EQ(StateAccess::state(*orch)->tasks.at("t").record.run_ms, 7u);
  // The row still holds the value from seeding, while memory is already at 7.
  EXPECT_EQ(stored_task("t")->run_ms, 0u);
  const auto text = log.text();
  EXPECT_NE(text.find("could not save the task: "), std::string::npos) << text;
  EXPECT_NE(text.find("task=t"), std::string::npos) << text;

  // The next write that succeeds catches the row up.
  exec("DROP TRIGGER refuse_tasks");
  exec("DROP TRIGGER refuse_new_tasks");
  orch->tasks().add_run_ms("t", 1);
  // 8 is 7 + 1: a write stores the whole record, not the difference, so the refused change reaches
  // the row along with the next one.
  EXPECT_EQ(stored_task("t")->run_ms, 8u);
}

// Checks the list of running tasks, the current task drawn from it, and the two counters over a
// series of starts and ends.
TEST_F(AgentChanges, StartingAndEndingTasks) {
  auto orch = open();
  ASSERT_TRUE(orch);
  add_agent(*orch, agent_of("scout"));

  orch->agents().task_started("scout", "t1", std::nullopt);
  orch->agents().task_started("scout", "t2", "s-9");
  // Starting "t1" again neither adds it twice nor moves it behind "t2". The missing session leaves
  // "s-9" in place instead of clearing it.
  auto again = orch->agents().task_started("scout", "t1", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->running, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(again->current_task, "t1");
  EXPECT_EQ(again->session, "s-9");
  EXPECT_EQ(again->updated_ms, clock_.now->load());

  // The rows build on one another: each gives the agent's full state after its step, so their
  // order must not change.
  struct Case {
    const char* task;
    TaskState end;
    std::vector<std::string> running;
    std::optional<std::string> current;
    std::uint32_t done;
    std::uint32_t failed;
  };
  const Case cases[] = {
      {"t1", TaskState::cancelled, {"t2"}, "t2", 0, 0},
      {"t2", TaskState::failed, {}, std::nullopt, 0, 1},
      {"t9", TaskState::done, {}, std::nullopt, 1, 1},
  };
  // Ending "t1" as cancelled hands current_task to "t2" and counts nowhere. Ending "t2" as failed
  // empties the list and counts one failure. "t9" was never running, yet its end still counts as
  // one done.
  for (const auto& c : cases) {
    auto ended = orch->agents().task_ended("scout", c.task, c.end);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->running, c.running) << c.task;
    EXPECT_EQ(ended->current_task, c.current) << c.task;
    EXPECT_EQ(ended->tasks_done, c.done) << c.task;
    EXPECT_EQ(ended->tasks_failed, c.failed) << c.task;
    EXPECT_EQ(rec::write_text(*stored_agent("p1", "scout")), rec::write_text(*ended)) << c.task;
  }

  // A task listed twice goes entirely.
  auto agent = agent_of("twice");
  // The list starts with a repeat, which task_started would not produce. Ending "t1" has to remove
  // both entries, or the agent would go on showing a task that is over.
  agent.running = {"t1", "t3", "t1"};
  add_agent(*orch, agent);
  auto ended = orch->agents().task_ended("twice", "t1", TaskState::done);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->running, (std::vector<std::string>{"t3"}));
  EXPECT_EQ(ended->current_task, "t3");
}

TEST_F(AgentChanges, InboxMailIsStoredWithTheAgent) {
  auto orch = open();
  ASSERT_TRUE(orch);
  add_agent(*orch, agent_of("scout"));
  auto pushed = orch->agents().push_inbox("scout", MailParts{"lead", "t4 is done", "t4", "th-1", true});
  ASSERT_TRUE(pushed);
  auto stored = stored_agent("p1", "scout");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->inbox.size(), 1u);
  // The time in the stored mail comes from the orchestrator's clock; the caller's MailParts has no
  // field for it.
  EXPECT_EQ(stored->inbox[0], (Mail{"lead", "t4 is done", "", "t4", clock_.now->load(), "th-1", true}));
}

TEST_F(AgentChanges, AStateChangeIsStoredPublishedAndAnnouncedOnlyWhenItChanges) {
  auto orch = open();
  ASSERT_TRUE(orch);
  auto agent = agent_of("scout");
  // 5 serves as a marker: if it is still there after a call, that call did not stamp the record.
  agent.updated_ms = 5;
  add_agent(*orch, agent);
  // The watch and the subscription are both taken before the first change, so everything the two
  // calls publish is caught.
  auto watch = StateAccess::state(*orch)->agents.at("scout").state_watch;
  auto feed = orch->events().subscribe();

  orch->agents().update_state("scout", AgentState::idle);  // unchanged
  // Setting the state the agent already has sends no event and, as the next line shows, leaves the
  // time stamp alone, so listeners are not woken for nothing.
  EXPECT_TRUE(testing::drain(feed).empty());
  EXPECT_EQ(stored_agent("p1", "scout")->updated_ms, 5u);

  orch->agents().update_state("scout", AgentState::suspended);
  EXPECT_EQ(watch->current(), AgentState::suspended);
  auto stored = stored_agent("p1", "scout");
  EXPECT_EQ(stored->state, AgentState::suspended);
  EXPECT_EQ(stored->updated_ms, clock_.now->load());
  auto events = testing::drain(feed);
  // Exactly one event for two calls: the change to suspended is announced once, and the unchanged
  // call adds nothing late.
  ASSERT_EQ(events.size(), 1u);
  const auto& changed = std::get<ev::AgentState>(events[0].kind);
  EXPECT_EQ(changed.agent, "scout");
  EXPECT_EQ(changed.state, AgentState::suspended);
}

TEST_F(AgentChanges, AWaiterOnTheStateWakesOnTheChange) {
  auto orch = open();
  ASSERT_TRUE(orch);
  // The agent starts as running, so the waiter's condition is false until the change to idle.
  add_agent(*orch, agent_of("scout", AgentState::running));
  auto watch = StateAccess::state(*orch)->agents.at("scout").state_watch;
  std::optional<AgentState> seen;
  // There is no sleep or handshake on purpose of the check: the update may come before or after
  // the wait begins, and the waiter must see idle in both cases.
  std::jthread waiter([&](std::stop_token stop) {
    seen = watch->wait_until(stop, [](AgentState s) { return s == AgentState::idle; });
  });
  orch->agents().update_state("scout", AgentState::idle);
  // The join comes before seen is read, because the waiter's thread writes it without a lock.
  waiter.join();
  EXPECT_EQ(seen, AgentState::idle);
}

}  // namespace
}  // namespace qiv::orchestrate
