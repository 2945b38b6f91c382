// The person's orchestration commands through run_command, on
// a real store: every kind with its answer, approvals, the creation of
// agents and the waits of a cancel. The schedule commands are in
// schedule_commands_test.cpp.
#include "qiv/orchestrate/ops/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/ops/commands_test_support.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/work/board_edits.hpp"
#include "qiv/orchestrate/work/board_queries.hpp"
#include "qiv/testing/eventually.hpp"

namespace qiv::orchestrate {
namespace {

using runtime::ApprovalDecision;
using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::Commands;
using testing::objective_spec;
using testing::shown;
using testing::task_of;

AgentSpec agent_spec(std::string name) {
  AgentSpec spec;
  spec.name = std::move(name);
  return spec;
}

// A task of scout's that waits on a question with the given id. The question starts without an
// answer, so a test can tell whether DecideApproval wrote one.
TaskRecord asking_task(std::string id, std::string question) {
  auto task = task_of(std::move(id), "scout", TaskState::waiting);
  task.question = Question{std::move(question), {}, 5, std::nullopt};
  return task;
}

// Runs the kinds against one shared store and compares each reply as a line of text. Most of the
// setup happens before the table, so its rows can name ids that already exist.
TEST_F(Commands, EveryKindAnswersInItsForm) {
  // Has to run before the two schedules below are made, because the answer also says that nothing
  // is scheduled.
  EXPECT_EQ(run({cmd::Unschedule{"x"}}), "error: no schedule `x`; nothing is scheduled");

  // "report " is 7 characters, so 53 more make exactly the 60 that fit. One more forces a cut: 7 +
  // 52 + the "…" is 60 again.
  const std::string sixty = "report " + std::string(53, 'x');
  const std::string sixty_one = sixty + "y";
  const std::string cut = "report " + std::string(52, 'x') + "…";
  add_task(*orch_, task_of("t1", "scout", TaskState::done));
  add_task(*orch_, task_of("t2", "scout", TaskState::failed));
  add_task(*orch_, asking_task("t3", "q-1"));
  add_task(*orch_, asking_task("t4", "q-2"));
  const auto whole = scheduled("scout", sixty);
  // The spaces in front and the newline behind do not count towards the limit: the answers show
  // the same cut text as for the bare 61 characters.
  const auto shortened = scheduled("scout", "  " + sixty_one + "\n");
  auto long_item = add_work_item(*orch_, "user", sixty_one, {});
  ASSERT_TRUE(long_item);
  auto board = board_for_goal(*orch_, "user", "Launch", std::nullopt);
  ASSERT_TRUE(board);

  struct Case {
    OrchestrationCommand command;
    std::string answer;
  };
  // The rows run in order and build on each other. t2 must still be failed when its cancel is
  // refused, so its retry comes later. Resuming scout twice shows that resuming an agent that is
  // not paused succeeds. Unscheduling `shortened` leaves scout alone, since `whole` still uses it,
  // and ending scout comes near the end because the rows before it need the agent.
  const Case cases[] = {
      {{cmd::SpawnAgent{agent_spec("writer")}}, "agent writer"},
      {{cmd::SubmitTask{"scout", objective_spec("  look around  ")}}, "submitted"},
      {{cmd::SubmitTask{"scout", objective_spec(" \t\n ")}}, "error: a task needs an objective"},
      {{cmd::SubmitTask{"nobody", objective_spec("look")}}, "error: no agent named `nobody`"},
      {{cmd::CancelTask{"t1"}}, "error: t1 has already ended (done); nothing was cancelled"},
      {{cmd::CancelTask{"t2"}}, "error: t2 has already ended (failed); nothing was cancelled"},
      {{cmd::CancelTask{"t-none"}}, "error: no task `t-none`"},
      {{cmd::RetryTask{"t2"}}, "running t2 again"},
      {{cmd::SuspendAgent{"scout"}}, "scout paused"},
      {{cmd::ResumeAgent{"scout"}}, "scout resumed"},
      {{cmd::ResumeAgent{"scout"}}, "scout resumed"},
      {{cmd::ResumeAgent{"nobody"}}, "error: no agent named `nobody`"},
      {{cmd::MessageAgent{"scout", "hello"}}, "sent to scout"},
      {{cmd::MessageAgent{"scout", " \n "}}, "error: a message needs text"},
      {{cmd::MessageAgentWithContext{"scout", "hello", "the brief"}}, "sent to scout"},
      {{cmd::MessageAgentWithContext{"scout", " \n ", "the brief"}}, "sent to scout"},
      {{cmd::PauseSchedule{whole.id}}, "paused \"" + sixty + "\""},
      {{cmd::ResumeSchedule{whole.id}}, "\"" + sixty + "\" runs every hour, next Tue 23:13"},
      {{cmd::PauseSchedule{shortened.id}}, "paused \"" + cut + "\""},
      {{cmd::RunSchedule{shortened.id}}, "submitted"},
      {{cmd::AddBoardItem{"Write the outline", WorkChange{.board = board->board.id}}}, "item Write the outline [todo]"},
      {{cmd::AddBoardItem{"  ", {}}}, "error: an item needs a title"},
      {{cmd::RemoveBoardItem{long_item->id}}, "removed \"" + cut + "\""},
      {{cmd::GiveBoardItem{"w-1", "scout"}}, "error: no board item `w-1`"},
      {{cmd::RenameBoard{board->board.id, "Launch  the plan"}}, "board Launch  the plan"},
      {{cmd::DecideApproval{"t3", ApprovalDecision::allow_session}}, "t3: allowed"},
      {{cmd::DecideApproval{"t4", ApprovalDecision::deny}}, "t4: declined"},
      {{cmd::DecideApproval{"t1", ApprovalDecision::allow_once}}, "error: task t1 waits for no answer"},
      {{cmd::Unschedule{shortened.id}}, "scout no longer runs \"" + cut + "\""},
      {{cmd::EndAgent{"scout"}}, "scout ended"},
      {{cmd::SuspendAgent{"scout"}}, "error: agent `scout` is terminated"},
      {{cmd::EndAgent{"nobody"}}, "error: no agent named `nobody`"},
  };
  for (const auto& [command, answer] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(run(command), answer);
  }
  // The reply says only "allowed", so the stored answer is what shows that the exact decision was
  // kept.
  EXPECT_EQ(orch_->tasks().get("t3")->question->answer, ApprovalDecision::allow_session);
  EXPECT_EQ(orch_->tasks().get("t4")->question->answer, ApprovalDecision::deny);
  // `whole` has no Unschedule row of its own, so only ending scout can have removed it. The outer
  // result is the lookup's success, the inner one whether a record was found.
  EXPECT_FALSE(find_schedule_record(*store_, "p1", whole.id)->has_value()) << "the ended agent's schedules go";
}

// Follows a task from the command into the store, first one submitted directly and then one made
// from a board item.
TEST_F(Commands, SubmittedTasksKeepTheirObjectiveAndGivenItemsTheirItem) {
  ASSERT_EQ(run({cmd::SubmitTask{"scout", objective_spec("  look around  ")}}), "submitted");
  EXPECT_EQ(stored_task(last_task())->objective, "  look around  ");
  // The task was handed on for execution exactly once, not merely stored.
  EXPECT_EQ(dispatched_, std::vector<std::string>{last_task()});

  auto item = add_work_item(*orch_, "user", "Write the outline", {});
  ASSERT_TRUE(item);
  ASSERT_EQ(run({cmd::ChangeBoardItem{item->id, WorkChange{.state = WorkState::doing}}}),
            "item Write the outline [doing]");
  ASSERT_EQ(run({cmd::GiveBoardItem{item->id, "scout"}}), "submitted");
  const auto task = stored_task(last_task());
  // GiveBoardItem carries no objective, so this text can only come from the item's title.
  EXPECT_EQ(task->objective, "Write the outline");
  EXPECT_EQ(task->item, item->id);
  EXPECT_EQ(task->owner, "scout");

  // A deleted board takes its items with it.
  ASSERT_EQ(run({cmd::DeleteBoard{item->board}}).rfind("removed the board \"", 0), 0u);
  // The item was added without naming a board, yet its record names one; deleting that board must
  // make the item impossible to find.
  EXPECT_FALSE(work_item_get(*orch_, item->id));
}

TEST_F(Commands, AnApprovalAnswersOnlyTheQuestionThePersonSaw) {
  add_task(*orch_, asking_task("t1", "q-2"));
  // The person read q-1; q-2 has been asked since.
  EXPECT_EQ(run({cmd::DecideApproval{"t1", ApprovalDecision::allow_always, "q-1"}}),
            "error: that approval is no longer pending");
  // The refused decision must leave the question open, otherwise the matching one below could not
  // be accepted.
  EXPECT_FALSE(orch_->tasks().get("t1")->question->answer);
  EXPECT_EQ(run({cmd::DecideApproval{"t1", ApprovalDecision::allow_always, "q-2"}}), "t1: allowed");
  EXPECT_EQ(orch_->tasks().get("t1")->question->answer, ApprovalDecision::allow_always);

  // Without the question, whatever waits is answered.
  add_task(*orch_, asking_task("t2", "q-3"));
  EXPECT_EQ(run({cmd::DecideApproval{"t2", ApprovalDecision::deny}}), "t2: declined");
  EXPECT_EQ(stored_task("t2")->question->answer, ApprovalDecision::deny);
}

// Checks both halves of the creation lock: the second creation waits while the first holds it, and
// a failed first creation still lets it go. The bind callback runs inside a creation, which makes
// it the place to observe the queue and to choose which creation fails.
TEST_F(Commands, AgentsAreCreatedOneAtATimeAlsoAfterAFailure) {
  std::atomic<int> binds{0};
  std::atomic<bool> second_waited{false};
  models_->during_bind([&] {
    // The counter tells the creations apart: the first to bind is made to fail, and the next one
    // finds the model working again.
    if (++binds == 1) {
      // The second creation is queued behind this one, not beside it.
      static_cast<void>(
          qiv::testing::eventually([&] { return orch_->agent_tool_lock().waiting() != 0; }, std::chrono::seconds(20)));
      // If creations ran side by side, nobody would queue; the wait above would then give up after
      // 20 seconds and this would stay false, so the test fails rather than hangs.
      second_waited = orch_->agent_tool_lock().waiting() == 1;
      models_->fail_lanes("the model is down");
    } else {
      models_->heal_lanes();
    }
  });
  std::string first_answer;
  // The first creation needs its own thread, because it stays in its bind until the second one,
  // made on the test's thread, is queued.
  std::thread first([&] { first_answer = run({cmd::SpawnAgent{agent_spec("ann")}}); });
  // The second starts once the first binds, so that it must queue.
  qiv::testing::until([&] { return binds.load() != 0; }, "the first creation to bind");
  auto second = run_command(*orch_, {cmd::SpawnAgent{agent_spec("bob")}});
  // `first_answer` is written by the other thread, so it may be read only after the join.
  first.join();
  EXPECT_TRUE(second_waited);
  EXPECT_EQ(first_answer, "error: the model is down");
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(shown(*second), "agent bob");
  // One bind for each creation; the failed one was not tried again.
  EXPECT_EQ(binds.load(), 2);
}

// The full walk is t, c3, g3, c2, c1. With both c2 and g3 missing, the error names g3, because
// c3's descendants come before c2.
TEST_F(Commands, ACancelWaitsForTheTaskThenEachChildLastFirstWithItsDescendants) {
  // A child not in memory fails the walk where the walk reaches it, so the
  // first missing one in the walk's order is the one named.
  struct Case {
    std::vector<std::string> present;
    std::string answer;
  };
  const Case cases[] = {
      {{"c1", "c2", "c3", "g3"}, "cancelled t"},
      {{"c1", "c2"}, "error: no task `c3`"},
      {{"c1", "c3", "g3"}, "error: no task `c2`"},
      {{"c1", "c3"}, "error: no task `g3`"},
      {{"c2", "c3", "g3"}, "error: no task `c1`"},
  };
  for (const auto& [present, answer] : cases) {
    SCOPED_TRACE(answer);
    // Each case starts from an empty task table, so a child left by the case before cannot stand
    // in for a missing one.
    for (const auto& task : orch_->tasks().list()) orch_->tasks().remove(task.id);
    auto root = task_of("t", "scout", TaskState::running);
    // The root lists its three children whether or not they are added below; that is how a case
    // leaves one missing.
    root.children = {"c1", "c2", "c3"};
    add_task(*orch_, root);
    for (const auto& id : present) {
      // The children have already ended, so the root is the only task the cancel has to wait for.
      auto child = task_of(id, "scout", TaskState::done);
      if (id == "c3") child.children = {"g3"};
      add_task(*orch_, child);
    }
    // The cancel blocks until t ends, so it runs on another thread while this one ends the task.
    auto cancelled = std::async(std::launch::async, [&] { return run({cmd::CancelTask{"t"}}); });
    // A stop reason on t shows that the cancel has arrived. Ending t earlier could let the command
    // find an ended task instead of a running one.
    EXPECT_TRUE(qiv::testing::eventually([&] { return orch_->tasks().stop_reason("t").has_value(); },
                                         std::chrono::seconds(20)));
    end("t");
    qiv::testing::until([&] { return cancelled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        "the cancel's answer");
    EXPECT_EQ(cancelled.get(), answer);
  }
}

// Ends the children before the root and checks in between that the answer is still open. Once t
// ends, the walk takes c2, skips the second c2, takes c1 and skips the t that c1 lists, so a
// doubled child and a cycle both come to an end.
TEST_F(Commands, ACancelAnswersOnceEveryTaskOfTheTreeHasEnded) {
  auto root = task_of("t", "scout", TaskState::running);
  root.children = {"c1", "c2", "c2"};  // a child named twice
  add_task(*orch_, root);
  auto c1 = task_of("c1", "scout", TaskState::running);
  c1.children = {"t"};  // a cycle
  add_task(*orch_, c1);
  add_task(*orch_, task_of("c2", "scout", TaskState::running));

  auto answer = std::async(std::launch::async, [&] { return run({cmd::CancelTask{"t"}}); });
  // The walk is still waiting for t here, so the stop reason on c2 comes from the first cancel of
  // the root, not from the walk reaching c2.
  EXPECT_TRUE(qiv::testing::eventually([&] { return orch_->tasks().stop_reason("c2").has_value(); },
                                       std::chrono::seconds(20)));
  for (const auto* id : {"c2", "c1"}) {
    // A wait of zero seconds only asks whether the answer is there; a timeout means that the
    // cancel is still waiting.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(orch_->tasks().stop_reason(id)) << "the whole tree is stopped at once";
    end(id);
  }
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the task itself still runs";
  end("t");
  // The answer's thread would hang the test program if it never came.
  qiv::testing::until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                      "the cancel's answer");
  EXPECT_EQ(answer.get(), "cancelled t");
}

// An ended root alone would be refused, but the search below it finds c1 running, so the cancel
// goes ahead.
TEST_F(Commands, ACancelOfAnEndedTaskStopsWhatItStartedAndStillRuns) {
  auto root = task_of("t", "scout", TaskState::done);
  root.children = {"c1", "c2"};
  add_task(*orch_, root);
  add_task(*orch_, task_of("c1", "scout", TaskState::running));
  add_task(*orch_, task_of("c2", "scout", TaskState::done));

  auto answer = std::async(std::launch::async, [&] { return run({cmd::CancelTask{"t"}}); });
  // c1 must not end before the cancel has marked it, or the command could find nothing unfinished
  // and refuse.
  EXPECT_TRUE(qiv::testing::eventually([&] { return orch_->tasks().stop_reason("c1").has_value(); },
                                       std::chrono::seconds(20)));
  end("c1");
  qiv::testing::until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                      "the cancel's answer");
  EXPECT_EQ(answer.get(), "cancelled t");
  EXPECT_EQ(orch_->tasks().get("t")->state, TaskState::done) << "the ended task stays as it ended";
  // With c1 ended too, the same command now finds nothing left to stop and is refused.
  EXPECT_EQ(run({cmd::CancelTask{"t"}}), "error: t has already ended (done); nothing was cancelled");
}

// The recorded pid is the test's own and therefore alive, so only the start time, one later than
// the real one, shows that the task's process is gone. Nothing here ends t: the command has to
// fail by itself instead of waiting for an end that cannot come.
TEST_F(Commands, ACancelOfAdmittedWorkWhoseProcessIsGoneFails) {
  auto task = task_of("t", "scout", TaskState::running);
  task.submission = "wr-1";
  task.execution_owner = "runtime-2";
  task.pid = current_process_id();
  task.pid_start = current_process_start().value_or(0) + 1;  // an earlier process under this id
  task.attempts = 1;
  add_task(*orch_, task);
  EXPECT_EQ(run({cmd::CancelTask{"t"}}), "error: work execution stopped; reconnect to resume the saved task");
}

}  // namespace
}  // namespace qiv::orchestrate
