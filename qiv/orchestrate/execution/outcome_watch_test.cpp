// Watches that hold back a task's outcome post while a caller waits for it.
#include "qiv/orchestrate/execution/outcome_watch.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/execution_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

TEST_F(ExecFixture, TwoWatchesOfOnePairHoldUntilBothAreReleased) {
  auto orch = open_exec();
  {
    auto first = orch->watch_task_outcome("t1", "chat");
    {
      auto second = orch->watch_task_outcome("t1", "chat");
      EXPECT_TRUE(orch->outcome_watched("t1", "chat"));
      EXPECT_FALSE(orch->outcome_watched("t1", "other"));
    }
    EXPECT_TRUE(orch->outcome_watched("t1", "chat"));
    auto moved = std::move(first);
    first.release();  // moved from: does nothing
    EXPECT_TRUE(orch->outcome_watched("t1", "chat"));
  }
  EXPECT_FALSE(orch->outcome_watched("t1", "chat"));
}

TEST_F(ExecFixture, DeliveringMarksAReportedOutcomeOnly) {
  auto orch = open_exec();
  struct Case {
    const char* name;
    TaskState state;
    bool with_text;
    const char* target;
    bool reported;
  };
  const Case cases[] = {
      {"done with a result", TaskState::done, true, "chat", true},
      {"failed with an error", TaskState::failed, true, "chat", true},
      {"done without a result", TaskState::done, false, "chat", false},
      {"cancelled", TaskState::cancelled, true, "chat", false},
      {"another target", TaskState::done, true, "elsewhere", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = task_of("t" + std::to_string(++n), "a", c.state);
    task.report_to = "chat";
    task.reported = false;
    if (c.with_text) {
      task.result = "r";
      task.error = "e";
    }
    add_task(*orch, task);
    auto watch = orch->watch_task_outcome(task.id, c.target);
    watch.deliver(task);
    EXPECT_FALSE(orch->outcome_watched(task.id, c.target));
    EXPECT_EQ(orch->state()->tasks.at(task.id).record.reported, c.reported);
  }
}

}  // namespace
}  // namespace qiv::orchestrate
