#include "qiv/ui/resources/work_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using testing::json;

class WorkArmsTest : public testing::ResourceFixture {};

TEST_F(WorkArmsTest, AdmittingReadsTargetThenTaskAndPassesAdmissionsAnswerOn) {
  open_host(true);
  struct Case {
    std::string input;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"task":{"objective":"go"}})", "invalid type: null, expected internally tagged enum WorkTarget"},
      {R"({"target":{"kind":"team"},"task":7})", "unknown variant `team`, expected `general` or `agent`"},
      {R"({"target":{"kind":"agent","name":"nobody"},"task":7})", "invalid type: integer `7`, expected struct TaskSpec"},
      {R"({"target":{"kind":"agent","name":"nobody"},"task":{"objective":"go"},"request_id":"r1"})",
       "no agent named `nobody`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::work_admit, json(c.input))), c.outcome) << c.input;
  }
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::work_list)), "operation WorkList is not built yet");
}

// The road of one request: admission writes the submission and its queued
// task in the real store, and a repeat answers the same receipt.
TEST_F(WorkArmsTest, AnAdmittedRequestQueuesItsTaskInTheStore) {
  open_host(true);
  auto writer = orchestrate::testing::agent_of("writer");
  writer.project = writer.scope = project.id;
  writer.spec.model = "mock:writer";
  orchestrate::testing::add_agent(*orch, writer);
  const Json input = json(R"({"target":{"kind":"agent","name":"writer"},"task":{"objective":"draft"},"request_id":"r1"})");
  auto receipt = host->call("resource",
                            Json{{"ref", rec::write_value(ref(ResourceKind::project))},
                                 {"operation", {{"kind", "work_admit"}, {"input", input}}}},
                            {}, {});
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_TRUE((*receipt)["task"].is_string()) << print_json(*receipt);
  auto task = store::store_record_get(*store, "orch_task", (*receipt)["task"].get<std::string>());
  ASSERT_TRUE(task && *task) << print_json(*receipt);
  EXPECT_EQ((**task)["objective"], "draft");
  EXPECT_EQ((**task)["state"], "queued");
  auto submission = store::store_record_get(*store, "orch_work_submission", (*receipt)["id"].get<std::string>());
  ASSERT_TRUE(submission && *submission);
  EXPECT_EQ(run(ref(ResourceKind::project), K::work_admit, input), receipt);

  // The admission is found again by its request, and executing it answers
  // the same receipt however often it is asked.
  EXPECT_EQ(run(ref(ResourceKind::project), K::work_receipt, Json{{"request_id", "r1"}}), receipt);
  EXPECT_EQ(run(ref(ResourceKind::project), K::work_receipt, Json{{"request_id", "r2"}}), Json(nullptr));
  const Json by_id{{"receipt", (*receipt)["id"]}};
  EXPECT_EQ(run(ref(ResourceKind::project), K::work_execute, by_id), receipt);
  EXPECT_EQ(run(ref(ResourceKind::project), K::work_execute, by_id), receipt);
  EXPECT_EQ(orch->state()->tasks.size(), 1u);
}

TEST_F(WorkArmsTest, AReceiptIsLookedUpByABoundedRequestOnly) {
  open_host(true);
  const std::string bounded = "a submission needs an origin and a bounded request key";
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::work_receipt, Json::object())), bounded);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::work_receipt, Json{{"request_id", std::string(257, 'r')}})),
            bounded);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::work_receipt, Json{{"request_id", std::string(256, 'r')}})),
            "ok null");
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::work_execute, Json{{"receipt", "nope"}})),
            "the admitted work is unavailable");
}

TEST_F(WorkArmsTest, WorkNeedsAChatWithAnOrchestrator) {
  open_host(false);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::work_admit, json(R"({"task":{}})"))),
            "this app runs a single agent");
}

}  // namespace
}  // namespace qiv::ui
