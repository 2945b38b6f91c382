/*
 * Ends agents through the services the schedule tool uses and checks what is left in the store and
 * in memory. The fixture opens an orchestrator with two agents, so that one can be ended while the
 * other shows that nothing of its own was touched. Schedules are made through the ordinary create
 * operation, so each exists in both places before the end.
 */
#include "qiv/orchestrate/execution/agent_end.hpp"

#include <gtest/gtest.h>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/orchestrate/state/schedules.hpp"

namespace qiv::orchestrate {
namespace {

class ScheduleAgentEnd : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    orch_ = open();
    testing::add_agent(*orch_, testing::agent_of("ann"));
    testing::add_agent(*orch_, testing::agent_of("bob"));
  }

  // Gives the new schedule's id. A failed creation is recorded as a test failure and gives an
  // empty id, so that the error is not dereferenced as a schedule.
  std::string scheduled(std::string agent) {
    TaskSpec task;
    task.objective = "report for " + agent;
    When when;
    when.every_minutes = 60;
    auto made = schedule_create(*orch_, std::move(agent), std::move(task), when);
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->id : "";
  }

  // Pins the computer's time zone to UTC while the fixture lives, so the schedules do not depend
  // on the machine.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(ScheduleAgentEnd, TheAgentGoesWithEveryScheduleNamingIt) {
  const auto first = scheduled("ann");
  const auto second = scheduled("ann");
  const auto other = scheduled("bob");
  testing::add_task(*orch_, testing::task_of("t1", "ann", TaskState::running));
  ScheduleToolServices services;
  with_schedule_agent_end(services);
  ASSERT_TRUE(services.end_agent(*orch_, "ann"));
  EXPECT_EQ(orch_->agents().state_of("ann"), AgentState::terminated);
  EXPECT_TRUE(orch_->tasks().stop_reason("t1"));
  // The star unwraps the result of the read; what is then tested is whether a record was found.
  EXPECT_FALSE(*find_schedule_record(*store_, "p1", first));
  EXPECT_FALSE(*find_schedule_record(*store_, "p1", second));
  EXPECT_TRUE(*find_schedule_record(*store_, "p1", other));
  EXPECT_FALSE(orch_->schedules().get(first).has_value());
  EXPECT_EQ(orch_->agents().state_of("bob"), AgentState::idle);

  // An unknown agent is refused and no schedule goes.
  EXPECT_EQ(services.end_agent(*orch_, "nobody").error().message, "no agent named `nobody`");
  EXPECT_TRUE(*find_schedule_record(*store_, "p1", other));
}

}  // namespace
}  // namespace qiv::orchestrate
