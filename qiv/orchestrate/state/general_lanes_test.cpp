#include "qiv/orchestrate/state/general_lanes.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

struct Released final : testing::ScriptedModels, LaneListener {
  void lane_close(std::string_view key) override { calls.push_back("release " + std::string(key)); }
  void lane_released(std::string_view key) override { calls.push_back("listener " + std::string(key)); }
  std::vector<std::string> calls;
};

class Lanes : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    testing::add_agent(*orch_, testing::agent_of("ann"));
    released_ = std::make_shared<Released>();
    lanes_.emplace(LaneRelease{.threads = threads_, .capacity = *released_, .listeners = {released_}});
  }
  std::shared_ptr<Orchestrator> orch_;
  ThreadLanes threads_;
  std::shared_ptr<Released> released_;
  std::optional<LaneRelease> lanes_;
};

TEST_F(Lanes, AThreadIsReleasedOnce) {
  threads_.add("ann", thread_lane_key("p1", "ann", "th1"));
  end_thread_lane(*orch_, *lanes_, "ann", "th1");
  end_thread_lane(*orch_, *lanes_, "ann", "th1");
  EXPECT_EQ(released_->calls,
            (std::vector<std::string>{"release p1/ann/thread/th1", "listener p1/ann/thread/th1"}));
  end_thread_lane(*orch_, *lanes_, "nobody", "th1");
  EXPECT_EQ(released_->calls.size(), 2u);
}

TEST_F(Lanes, EndingAnAgentStopsItsTasksAndReleasesEveryLane) {
  testing::add_task(*orch_, testing::task_of("t1", "ann", TaskState::running));
  testing::add_task(*orch_, testing::task_of("t2", "ann", TaskState::done));
  threads_.add("ann", thread_lane_key("p1", "ann", "th1"));
  ASSERT_TRUE(end_agent(*orch_, *lanes_, "ann"));
  EXPECT_EQ(orch_->agent_state_of("ann"), AgentState::terminated);
  EXPECT_TRUE(orch_->task_stop_reason("t1"));
  EXPECT_FALSE(orch_->task_stop_reason("t2"));
  EXPECT_EQ(released_->calls, (std::vector<std::string>{"release p1/ann", "release p1/ann/thread/th1",
                                                        "listener p1/ann/thread/th1"}));
  EXPECT_EQ(end_agent(*orch_, *lanes_, "bob").error().message, "no agent named `bob`");
}

}  // namespace
}  // namespace qiv::orchestrate
