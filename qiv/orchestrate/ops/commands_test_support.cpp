/*
 * Opens a real orchestrator on the fixture's store, with hooks standing in for the parts that
 * would start work, and turns command replies into short lines a test can compare. SetUp fills the
 * hooks before it opens the orchestrator that receives them, and commands run only after that. A
 * command that succeeds leaves its reply for later questions about the submitted task. The lists
 * written by the hooks share one mutex, because a test may run commands on more than one thread.
 */
#include "qiv/orchestrate/ops/commands_test_support.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/agent_tools/chat_tools.hpp"
#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/orchestrate/admission/admit.hpp"

namespace qiv::orchestrate::testing {

std::string shown(const CommandReply& reply) {
  struct Show {
    std::string operator()(const reply::AgentCreated& r) const { return "agent " + r.agent.name; }
    // The line leaves out the task's id; a test that needs it asks last_task().
    std::string operator()(const reply::TaskSubmitted&) const { return "submitted"; }
    std::string operator()(const reply::MessageSent& r) const { return "sent to " + r.agent; }
    std::string operator()(const reply::BoardItem& r) const {
      return "item " + r.item.title + " [" + rec::write_value(r.item.state).get<std::string>() + "]";
    }
    std::string operator()(const reply::BoardChanged& r) const { return "board " + r.board.goal; }
    std::string operator()(const reply::RunStarted& r) const { return "run " + r.run.id; }
    std::string operator()(const reply::Text& r) const { return r.text; }
  };
  // There is no catch-all overload, so a reply kind that none of these accepts fails to compile
  // here.
  return std::visit(Show{}, reply.kind);
}

TaskSpec objective_spec(std::string text) {
  TaskSpec spec;
  spec.objective = std::move(text);
  return spec;
}

Commands::Commands() = default;
Commands::~Commands() = default;

void Commands::SetUp() {
  ExecFixture::SetUp();
  ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
  // Reports success without starting anything, so a submitted task stays open until a test ends
  // it.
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
    // The key is already in the list, so the count starts at one: the first run is "ar-1", the
    // second "ar-2".
    started.id = "ar-" + std::to_string(run_keys_.size());
    started.project = "p1";
    started.automation = "a-1";
    QIV_TRY(orch_store(store::store_record_put(*store_, kRunKind, started.id, "p1", rec::write_value(started))));
    return started.id;
  };
  // step_hook_ is looked up at each step, so a test may set it after SetUp; while it is empty,
  // steps pass unnoticed.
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

std::string Commands::run(OrchestrationCommand command, std::stop_token stop) {
  auto reply = run_command(*orch_, std::move(command), std::move(stop));
  if (!reply) return "error: " + reply.error().full_text();
  // Only a success replaces the kept reply; after an error last_task() still answers from the
  // earlier one.
  last_ = *reply;
  return shown(*reply);
}

std::string Commands::last_task() const {
  // No reply yet and a reply of another kind both give a null pointer here, and so "".
  const auto* submitted = last_ ? std::get_if<reply::TaskSubmitted>(&last_->kind) : nullptr;
  return submitted ? submitted->task : "";
}

ScheduleRecord Commands::scheduled(std::string agent, std::string objective, ScheduleOptions options) {
  When hourly;
  hourly.every_minutes = 60;
  auto made = schedule_create(*orch_, std::move(agent), objective_spec(std::move(objective)), hourly, options);
  EXPECT_TRUE(made) << made.error().message;
  return made ? *made : ScheduleRecord{};
}

// Creates an ordinary schedule of "scout" to get a filled record, removes it from the store, then
// stores it again under a new id with "a-1" as its target.
ScheduleRecord Commands::automation_schedule() {
  auto schedule = scheduled("scout", "the automation's");
  EXPECT_TRUE(store_remove_schedule_tx(*store_, "p1", schedule.id));
  schedule.target = "a-1";
  schedule.id = "s-auto0001";
  auto stored = store_create_schedule_tx(*store_, "p1", schedule);
  EXPECT_TRUE(stored) << stored.error().message;
  // The store was written directly, so the orchestrator has to be handed the stored record before
  // commands can find it.
  orch_->schedules().reload({*stored});
  return *stored;
}

void Commands::end(const std::string& task) {
  // The state changes before the watch is published, so whoever that wakes finds the task already
  // cancelled.
  orch_->tasks().change(task, [](TaskRecord& record) { record.state = TaskState::cancelled; });
  orch_->tasks().publish_finished(task);
}

}  // namespace qiv::orchestrate::testing
