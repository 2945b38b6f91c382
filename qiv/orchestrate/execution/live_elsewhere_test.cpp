// An agent's work in another live runtime of the same store.
#include "qiv/orchestrate/execution/live_elsewhere.hpp"

#include <gtest/gtest.h>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

class LiveElsewhere : public ExecFixture {
 protected:
  // A submitted task of `owner` run by another runtime in this very (live)
  // process.
  void put_running(std::string id, std::string project, std::string owner, std::string runtime) {
    auto task = task_of(id, std::move(owner), TaskState::running);
    task.project = project;
    task.submission = "wr-1";
    task.execution_owner = std::move(runtime);
    task.pid = current_process_id();
    task.pid_start = current_process_start();
    ASSERT_TRUE(store::store_record_put(*store_, kTaskRecordKind, id, project, task.write_json()));
  }
};

TEST_F(LiveElsewhere, OnlyThisProjectsLiveWorkOfAnotherRuntimeBlocks) {
  auto orch = open_exec();
  ASSERT_TRUE(process_owner_alive(current_process_id(), current_process_start()));

  put_running("t-other-project", "p2", "a", "runtime-2");  // another project's agent `a`
  put_running("t-mine", "p1", "b", orch->owner_id());      // run by this runtime
  EXPECT_TRUE(agent_live_elsewhere_check(*orch, "a"));
  EXPECT_TRUE(agent_live_elsewhere_check(*orch, "b"));

  put_running("t-elsewhere", "p1", "a", "runtime-2");
  auto refused = agent_live_elsewhere_check(*orch, "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kLiveElsewhereError);
}

}  // namespace
}  // namespace qiv::orchestrate
