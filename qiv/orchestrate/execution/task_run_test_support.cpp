/*
 * Builds an orchestrator whose tasks run on a real worker, while tests choose what each turn does.
 * Either opening call ends in open_with, which puts the turn runner into services_, makes the
 * worker from it, hooks that worker into the opening and subscribes feed_. Tests then add an agent
 * and a task, dispatch it and read the outcome from its record or from the feed. An opening call
 * has to come before the rest, since orch_, worker_ and feed_ are empty until then.
 */
#include "qiv/orchestrate/execution/task_run_test_support.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/state/events.hpp"

#include <gtest/gtest.h>

#include "qiv/core/clock.hpp"
#include "qiv/orchestrate/ops/task_turn_parts.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate::testing {

TaskRun::TaskRun() { services_.clock = std::make_shared<ManualClock>(); }

TaskRun::~TaskRun() = default;

// The threads stop first, while the base fixture that running turns may still use is in place.
void TaskRun::TearDown() {
  threads_.shutdown();
  ExecFixture::TearDown();
}

void TaskRun::open_with(TurnRunner turn, std::uint64_t capacity) {
  services_.turn = std::move(turn);
  worker_ = std::make_shared<TaskWorker>(threads_, services_);
  auto c = config();
  c.models = model_source_ ? model_source_ : models_;
  c.runtime_stop = runtime_stop_;
  c.task_capacity = capacity;
  c.threads = &threads_;
  c.hooks = std::make_shared<OpeningHooks>(with_task_worker({}, worker_));
  c.approvals = approvals_;
  c.programs = programs_;
  c.profiles = profiles_;
  c.agent_settings = agent_settings_;
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened) << opened.error().full_text();
  orch_ = std::move(*opened);
  feed_.emplace(orch_->events().subscribe());
}

// The runner keeps a pointer to the fixture and may run on a worker thread, so it takes the lock
// that turn_count takes.
TurnRunner TaskRun::answering(std::string answer) {
  return [this, answer](Orchestrator&, const TurnRequest& req) {
    std::lock_guard lock(mutex_);
    turns_.push_back(req);
    return TurnOutcome::answered(answer);
  };
}

void TaskRun::open_with_harness(const std::function<void(TaskTurnConfig&)>& tune) {
  auto config = std::make_shared<TaskTurnConfig>();
  with_task_turn_parts(*config);
  config->engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
  config->prompts.instructions = "You are an agent.";
  config->services.research = std::make_shared<runtime::harness::StoreResearchStates>(store_);
  config->clock = services_.clock;
  config->tune_setup = [clock = services_.clock](runtime::harness::HarnessSetup& s) {
    s.retry_policy.max_retries = 0;
    s.clock = clock;
  };
  // Runs after the defaults, so a test can replace them; one that sets its own tune_setup must
  // call the earlier one to keep zero retries and the shared clock.
  if (tune) tune(*config);
  open_with(harness_turn_runner(config));
  ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
}

void TaskRun::add_bound_agent(const std::string& name, std::shared_ptr<model::ModelClient> client) {
  add_agent(*orch_, agent_of(name));
  bind_agent(*orch_, *models_, name, std::move(client));
}

void TaskRun::dispatch(const std::string& id) { ASSERT_TRUE(worker_->dispatch(*orch_, id)); }

// A failed wait marks the test failed but still returns an empty record, so the caller's checks go
// on.
TaskRecord TaskRun::ended(const std::string& id) {
  auto end = wait_task_end(*orch_, id);
  EXPECT_TRUE(end) << (end ? "" : end.error().full_text());
  return end ? *end : TaskRecord{};
}

std::vector<std::string> TaskRun::queued_reasons(const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : drain(*feed_)) {
    if (auto* q = std::get_if<ev::TaskQueued>(&e.kind); q && q->task == id) out.push_back(q->reason);
  }
  return out;
}

// Events read on the way, the match included, are gone from feed_ for a later queued_reasons. The
// empty stop token never fires, so the wait has no time limit.
void TaskRun::wait_queued(const std::string& id, const std::string& reason) {
  for (;;) {
    auto got = feed_->recv(std::stop_token{});
    auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got);
    ASSERT_TRUE(event);
    auto* q = std::get_if<ev::TaskQueued>(&(*event)->kind);
    if (q && q->task == id && q->reason == reason) return;
  }
}

std::size_t TaskRun::turn_count() {
  std::lock_guard lock(mutex_);
  return turns_.size();
}

}  // namespace qiv::orchestrate::testing
