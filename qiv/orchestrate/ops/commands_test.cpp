// The person's orchestration commands through Orchestrator::run_command, on
// a real store: every kind with its answer, the waits of the commands that
// wait, and the mended races of run-now and of a late approval.
#include "qiv/orchestrate/ops/commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/agent_tools/chat_tools.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/schedule_run_receipt.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/board_edits.hpp"
#include "qiv/orchestrate/work/board_queries.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

using runtime::ApprovalDecision;
using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::task_of;

// A reply as one line: its text, or its kind and what identifies it.
std::string shown(const CommandReply& reply) {
  struct Show {
    std::string operator()(const reply::AgentCreated& r) const { return "agent " + r.agent.name; }
    std::string operator()(const reply::TaskSubmitted&) const { return "submitted"; }
    std::string operator()(const reply::MessageSent& r) const { return "sent to " + r.agent; }
    std::string operator()(const reply::BoardItem& r) const {
      return "item " + r.item.title + " [" + rec::write_value(r.item.state).get<std::string>() + "]";
    }
    std::string operator()(const reply::BoardChanged& r) const { return "board " + r.board.goal; }
    std::string operator()(const reply::RunStarted& r) const { return "run " + r.run.id; }
    std::string operator()(const reply::Text& r) const { return r.text; }
  };
  return std::visit(Show{}, reply.kind);
}

TaskSpec objective_spec(std::string text) {
  TaskSpec spec;
  spec.objective = std::move(text);
  return spec;
}

AgentSpec agent_spec(std::string name) {
  AgentSpec spec;
  spec.name = std::move(name);
  return spec;
}

TaskRecord asking(std::string id, std::string question) {
  auto task = task_of(std::move(id), "scout", TaskState::waiting);
  task.question = Question{std::move(question), {}, 5, std::nullopt};
  return task;
}

// Steps of a run-now, as its hook tells them, waited for by the test.
class Steps {
 public:
  void told(std::string_view step) {
    std::lock_guard lock(mutex_);
    steps_.emplace_back(step);
    changed_.notify_all();
  }
  // Whether `count` steps came before the deadline.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return steps_.size() >= count; });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> steps_;
};

class Commands : public testing::ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    hooks_->dispatch_ready = [this](Orchestrator&, const std::string& task) -> std::expected<void, OrchError> {
      std::lock_guard lock(mutex_);
      dispatched_.push_back(task);
      return {};
    };
    auto runs = schedule_dispatch_services();
    // An automation's run-now stores the run it starts.
    runs.admit_automation_manual_run = [this](Orchestrator&, const std::string&,
                                              const std::string& key) -> std::expected<std::string, OrchError> {
      std::lock_guard lock(mutex_);
      run_keys_.push_back(key);
      orchestrate::Run started;
      started.id = "ar-" + std::to_string(run_keys_.size());
      started.project = "p1";
      started.automation = "a-1";
      QIV_TRY(orch_store(store::store_record_put(*store_, kRunKind, started.id, "p1", rec::write_value(started))));
      return started.id;
    };
    runs.run_now_step = [this](std::string_view step) {
      if (step_hook_) step_hook_(step);
    };
    auto c = config();
    c.models = models_;
    c.hooks = hooks_;
    c.schedule_tools = agents_schedule_services(std::move(runs));
    orch_ = *Orchestrator::open(std::move(c));
    add_agent(*orch_, agent_of("scout"));
  }

  std::string run(OrchestrationCommand command, std::stop_token stop = {}) {
    auto reply = orch_->run_command(std::move(command), std::move(stop));
    if (!reply) return "error: " + reply.error().full_text();
    last_ = *reply;
    return shown(*reply);
  }

  std::string last_task() const {
    const auto* submitted = last_ ? std::get_if<reply::TaskSubmitted>(&last_->kind) : nullptr;
    return submitted ? submitted->task : "";
  }

  ScheduleRecord scheduled(std::string agent, std::string objective, ScheduleOptions options = {}) {
    When hourly;
    hourly.every_minutes = 60;
    auto made = schedule_create(*orch_, std::move(agent), objective_spec(std::move(objective)), hourly, options);
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : ScheduleRecord{};
  }

  // A schedule of an automation, stored and known.
  ScheduleRecord automation_schedule() {
    auto schedule = scheduled("scout", "the automation's");
    EXPECT_TRUE(store_remove_schedule_tx(*store_, "p1", schedule.id));
    schedule.target = "a-1";
    schedule.id = "s-auto0001";
    auto stored = store_create_schedule_tx(*store_, "p1", schedule);
    EXPECT_TRUE(stored) << stored.error().message;
    auto s = orch_->state();
    s->schedules.clear();
    s->schedules.insert_or_assign(schedule.id, *stored);
    return *stored;
  }

  // Ends the task as its run would: its record, then its finished watch.
  void end(const std::string& task) {
    orch_->change_task(task, [](TaskRecord& record) { record.state = TaskState::cancelled; });
    orch_->state()->tasks.at(task).finished->publish(true);
  }

  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<OpeningHooks> hooks_ = std::make_shared<OpeningHooks>();
  std::shared_ptr<Orchestrator> orch_;
  std::optional<CommandReply> last_;
  std::function<void(std::string_view)> step_hook_;
  std::mutex mutex_;
  std::vector<std::string> dispatched_;
  std::vector<std::string> run_keys_;
};

TEST_F(Commands, EveryKindAnswersInItsForm) {
  EXPECT_EQ(run({cmd::Unschedule{"x"}}), "error: no schedule `x`; nothing is scheduled");

  const std::string sixty = "report " + std::string(53, 'x');
  const std::string sixty_one = sixty + "y";
  const std::string cut = "report " + std::string(52, 'x') + "…";
  add_task(*orch_, task_of("t1", "scout", TaskState::done));
  add_task(*orch_, task_of("t2", "scout", TaskState::failed));
  add_task(*orch_, asking("t3", "q-1"));
  add_task(*orch_, asking("t4", "q-2"));
  const auto whole = scheduled("scout", sixty);
  const auto shortened = scheduled("scout", "  " + sixty_one + "\n");
  auto long_item = add_work_item(*orch_, "user", sixty_one, {});
  ASSERT_TRUE(long_item);
  auto board = board_for_goal(*orch_, "user", "Launch", std::nullopt);
  ASSERT_TRUE(board);

  struct Case {
    OrchestrationCommand command;
    std::string answer;
  };
  const Case cases[] = {
      {{cmd::SpawnAgent{agent_spec("writer")}}, "agent writer"},
      {{cmd::SubmitTask{"scout", objective_spec("  look around  ")}}, "submitted"},
      {{cmd::SubmitTask{"scout", objective_spec(" \t\n ")}}, "error: a task needs an objective"},
      {{cmd::SubmitTask{"nobody", objective_spec("look")}}, "error: no agent named `nobody`"},
      {{cmd::CancelTask{"t1"}}, "cancelled t1"},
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
  EXPECT_EQ(orch_->task_get("t3")->question->answer, ApprovalDecision::allow_session);
  EXPECT_EQ(orch_->task_get("t4")->question->answer, ApprovalDecision::deny);
  EXPECT_FALSE(store_read_schedule_tx(*store_, "p1", whole.id)->has_value()) << "the ended agent's schedules go";
}

TEST_F(Commands, SubmittedTasksKeepTheirObjectiveAndGivenItemsTheirItem) {
  ASSERT_EQ(run({cmd::SubmitTask{"scout", objective_spec("  look around  ")}}), "submitted");
  EXPECT_EQ(stored_task(last_task())->objective, "  look around  ");
  EXPECT_EQ(dispatched_, std::vector<std::string>{last_task()});

  auto item = add_work_item(*orch_, "user", "Write the outline", {});
  ASSERT_TRUE(item);
  ASSERT_EQ(run({cmd::ChangeBoardItem{item->id, WorkChange{.state = WorkState::doing}}}),
            "item Write the outline [doing]");
  ASSERT_EQ(run({cmd::GiveBoardItem{item->id, "scout"}}), "submitted");
  const auto task = stored_task(last_task());
  EXPECT_EQ(task->objective, "Write the outline");
  EXPECT_EQ(task->item, item->id);
  EXPECT_EQ(task->owner, "scout");

  // A deleted board takes its items with it.
  ASSERT_EQ(run({cmd::DeleteBoard{item->board}}).rfind("removed the board \"", 0), 0u);
  EXPECT_FALSE(work_item_get(*orch_, item->id));
}

TEST_F(Commands, AnApprovalAnswersOnlyTheQuestionThePersonSaw) {
  add_task(*orch_, asking("t1", "q-2"));
  // The person read q-1; q-2 has been asked since.
  EXPECT_EQ(run({cmd::DecideApproval{"t1", ApprovalDecision::allow_always, "q-1"}}),
            "error: that approval is no longer pending");
  EXPECT_FALSE(orch_->task_get("t1")->question->answer);
  EXPECT_EQ(run({cmd::DecideApproval{"t1", ApprovalDecision::allow_always, "q-2"}}), "t1: allowed");
  EXPECT_EQ(orch_->task_get("t1")->question->answer, ApprovalDecision::allow_always);

  // Without the question, whatever waits is answered.
  add_task(*orch_, asking("t2", "q-3"));
  EXPECT_EQ(run({cmd::DecideApproval{"t2", ApprovalDecision::deny}}), "t2: declined");
  EXPECT_EQ(stored_task("t2")->question->answer, ApprovalDecision::deny);
}

TEST_F(Commands, AgentsAreCreatedOneAtATimeAlsoAfterAFailure) {
  std::atomic<int> binds{0};
  std::atomic<bool> second_waited{false};
  models_->during_bind([&] {
    if (++binds == 1) {
      // The second creation is queued behind this one, not beside it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (orch_->agent_tool_lock().waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      second_waited = orch_->agent_tool_lock().waiting() == 1;
      models_->fail_lanes("the model is down");
    } else {
      models_->heal_lanes();
    }
  });
  std::string first_answer;
  std::thread first([&] { first_answer = run({cmd::SpawnAgent{agent_spec("ann")}}); });
  // The second starts once the first binds, so that it must queue.
  while (binds.load() == 0) std::this_thread::yield();
  auto second = orch_->run_command({cmd::SpawnAgent{agent_spec("bob")}});
  first.join();
  EXPECT_TRUE(second_waited);
  EXPECT_EQ(first_answer, "error: the model is down");
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(shown(*second), "agent bob");
  EXPECT_EQ(binds.load(), 2);
}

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
    orch_->state()->tasks.clear();
    auto root = task_of("t", "scout", TaskState::done);
    root.children = {"c1", "c2", "c3"};
    add_task(*orch_, root);
    for (const auto& id : present) {
      auto child = task_of(id, "scout", TaskState::done);
      if (id == "c3") child.children = {"g3"};
      add_task(*orch_, child);
    }
    EXPECT_EQ(run({cmd::CancelTask{"t"}}), answer);
  }
}

TEST_F(Commands, ACancelAnswersOnceEveryTaskOfTheTreeHasEnded) {
  auto root = task_of("t", "scout", TaskState::running);
  root.children = {"c1", "c2", "c2"};  // a child named twice
  add_task(*orch_, root);
  auto c1 = task_of("c1", "scout", TaskState::running);
  c1.children = {"t"};  // a cycle
  add_task(*orch_, c1);
  add_task(*orch_, task_of("c2", "scout", TaskState::running));

  auto answer = std::async(std::launch::async, [&] { return run({cmd::CancelTask{"t"}}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!orch_->task_stop_reason("c2") && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  for (const auto* id : {"c2", "c1"}) {
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(orch_->task_stop_reason(id)) << "the whole tree is stopped at once";
    end(id);
  }
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the task itself still runs";
  end("t");
  EXPECT_EQ(answer.get(), "cancelled t");
}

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

TEST_F(Commands, UnscheduleEndsTheScheduleOwnAgentOnlyWhenNothingNeedsIt) {
  struct Case {
    bool own;
    bool second_schedule;
    bool busy;
    AgentState after;
  };
  const Case cases[] = {
      {true, false, false, AgentState::terminated},
      {true, true, false, AgentState::idle},
      {true, false, true, AgentState::running},
      {false, false, false, AgentState::idle},
  };
  int n = 0;
  for (const auto& [own, second_schedule, busy, after] : cases) {
    const std::string agent = "helper-" + std::to_string(++n);
    SCOPED_TRACE(agent);
    add_agent(*orch_, agent_of(agent, busy ? AgentState::running : AgentState::idle));
    const auto schedule = scheduled(agent, "report");
    if (own) schedule_mark_own_agent(*orch_, schedule.id);
    if (second_schedule) scheduled(agent, "another");
    EXPECT_EQ(run({cmd::Unschedule{schedule.id}}), agent + " no longer runs \"report\"");
    EXPECT_EQ(orch_->agent_state_of(agent), after);
  }
}

TEST_F(Commands, RunScheduleMakesTheRunTaskFromTheSchedule) {
  auto schedule = scheduled("scout", "report", ScheduleOptions{std::nullopt, true, 0u});
  ASSERT_TRUE(schedule_pause(*orch_, schedule.id));
  ASSERT_EQ(run({cmd::RunSchedule{schedule.id}}), "submitted") << "a paused schedule runs";
  const auto first = stored_task(last_task());
  EXPECT_EQ(first->max_attempts, 1u);
  EXPECT_EQ(first->retry_delay_ms, 300000u);
  EXPECT_EQ(first->schedule, schedule.id);
  EXPECT_EQ(first->context, "This is the run scheduled for Tue 22:13.");
  ASSERT_EQ(run({cmd::RunSchedule{schedule.id}}), "submitted");
  const auto second = stored_task(last_task());
  EXPECT_NE(first->submission, second->submission) << "each run under a new key";
  EXPECT_EQ(run({cmd::RunSchedule{schedule.id}}), "error: a run is still under way; wait for it to end");
}

TEST_F(Commands, TheRunPrefaceNamesTheZoneOnlyAfterADigit) {
  struct Case {
    std::string computer;
    std::string context;
  };
  const Case cases[] = {
      {"Europe/Berlin", "This is the run scheduled for Tue 23:13 (Europe/Berlin)."},
      {"UTC", "This is the run scheduled for Tue 23:13 CET."},
  };
  for (const auto& [computer, context] : cases) {
    SCOPED_TRACE(computer);
    tz::ScopedComputerZone zone{*tz::find_zone(computer)};
    When hourly;
    hourly.every_minutes = 60;
    hourly.tz = "Europe/Berlin";
    auto made = schedule_create(*orch_, "scout", objective_spec("report"), hourly);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_EQ(run({cmd::RunSchedule{made->id}}), "submitted");
    EXPECT_EQ(stored_task(last_task())->context, context);
  }
}

TEST_F(Commands, AnAutomationScheduleAnswersTheStoredRun) {
  const auto schedule = automation_schedule();
  EXPECT_EQ(run({cmd::RunSchedule{schedule.id}}), "run ar-1");
  const auto* started = std::get_if<reply::RunStarted>(&last_->kind);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->run.automation, "a-1");
  EXPECT_EQ(run({cmd::RunSchedule{schedule.id}}), "run ar-2");
  ASSERT_EQ(run_keys_.size(), 2u);
  EXPECT_NE(run_keys_[0], run_keys_[1]);
  EXPECT_EQ(run({cmd::Unschedule{schedule.id}}), "error: stop this schedule through its automation");
}

TEST_F(Commands, TwoRunNowsOfOneScheduleNeverBothPassTheCount) {
  const auto schedule = scheduled("scout", "report");
  Steps steps;
  // The first run-now, between its count and its admission, lets the second
  // one go as far as it can: to its own count (the fault) or to its wait.
  step_hook_ = [&](std::string_view step) {
    steps.told(step);
    if (step == "counted" && steps.taken().size() == 1) {
      EXPECT_TRUE(steps.wait_for(2));
    }
  };
  auto first = std::async(std::launch::async, [&] { return run({cmd::RunSchedule{schedule.id}}); });
  ASSERT_TRUE(steps.wait_for(1));
  const std::string second = run({cmd::RunSchedule{schedule.id}});
  EXPECT_EQ(first.get(), "submitted");
  EXPECT_EQ(second, "error: a run is still under way; wait for it to end");
  EXPECT_EQ(steps.taken(), (std::vector<std::string>{"counted", "waits"}));
  EXPECT_EQ(schedule_open_runs(*orch_, schedule.id), 1u);
}

TEST_F(Commands, ARunOnRequestIsCheckedFirstAndAnsweredOnce) {
  const auto schedule = scheduled("scout", "report");
  auto refused = orch_->run_schedule_on_request(schedule.id, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "an execution needs a bounded trigger identity");
  EXPECT_TRUE(orch_->tasks_list().empty());

  auto receipt = orch_->run_schedule_on_request(schedule.id, "press-1");
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_EQ(receipt->schedule, schedule.id);
  EXPECT_EQ(receipt->request, "press-1");
  auto again = orch_->run_schedule_on_request(schedule.id, "press-1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->execution, receipt->execution);
  EXPECT_EQ(orch_->tasks_list().size(), 1u);
}

}  // namespace
}  // namespace qiv::orchestrate
