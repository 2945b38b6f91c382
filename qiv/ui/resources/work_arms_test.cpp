/*
 * Checks the work-item arms in two ways. The WorkArmsTest cases run operations against an opened
 * host with a real store, following a request from admission to lookup and execution, along with
 * the refusals on the way. The SelectExecution cases need no host: they build a WorkBundle by hand
 * and check which receipt is answered and what is left in the bundle. Error texts are compared in
 * full, so rewording a refusal means changing it here too.
 */
#include "qiv/ui/resources/work_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/resources/test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using testing::json;

class WorkArmsTest : public testing::ResourceFixture {};

// Each case mends the fault of the one before, so the cases walk through the checks in order. The
// second has both a wrong target and a wrong task, and the error told is the target's; only the
// last gets past reading and is refused by admission itself.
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
}

// The road of one request: admission writes the submission and its queued
// task in the real store, and a repeat answers the same receipt.
TEST_F(WorkArmsTest, AnAdmittedRequestQueuesItsTaskInTheStore) {
  // The host is opened with an orchestrator, and the agent is added to it directly; without that
  // agent admission would refuse the name, as the case above shows.
  open_host(true);
  auto writer = orchestrate::testing::agent_of("writer");
  writer.project = writer.scope = project.id;
  writer.spec.model = "mock:writer";
  orchestrate::testing::add_agent(*orch, writer);
  const Json input = json(R"({"target":{"kind":"agent","name":"writer"},"task":{"objective":"draft"},"request_id":"r1"})");
  // Goes through the host's own "resource" call, so that the reading of the ref and the operation
  // is covered too; the repeats below use the shorter run helper and must give an equal result.
  auto receipt = host->call("resource",
                            Json{{"ref", rec::write_value(ref(ResourceKind::project))},
                                 {"operation", {{"kind", "work_admit"}, {"input", input}}}},
                            {}, {});
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_TRUE((*receipt)["task"].is_string()) << print_json(*receipt);
  // Read from the store and not from the orchestrator, to show that the task was really written.
  auto task = store::store_record_get(*store, "orch_task", (*receipt)["task"].get<std::string>());
  ASSERT_TRUE(task && *task) << print_json(*receipt);
  EXPECT_EQ((**task)["objective"], "draft");
  EXPECT_EQ((**task)["state"], "queued");
  auto submission = store::store_record_get(*store, "orch_work_submission", (*receipt)["id"].get<std::string>());
  ASSERT_TRUE(submission && *submission);
  // The same request id with the same input answers the first receipt again.
  EXPECT_EQ(run(ref(ResourceKind::project), K::work_admit, input), receipt);

  // The admission is found again by its request, and executing it answers
  // the same receipt however often it is asked.
  EXPECT_EQ(run(ref(ResourceKind::project), K::work_receipt, Json{{"request_id", "r1"}}), receipt);
  // An unknown request is a successful null, not an error.
  EXPECT_EQ(run(ref(ResourceKind::project), K::work_receipt, Json{{"request_id", "r2"}}), Json(nullptr));
  const Json by_id{{"receipt", (*receipt)["id"]}};
  EXPECT_EQ(run(ref(ResourceKind::project), K::work_execute, by_id), receipt);
  EXPECT_EQ(run(ref(ResourceKind::project), K::work_execute, by_id), receipt);
  // Two admissions and two executions have been made by now, and there is still one task.
  EXPECT_EQ(orch->tasks().list().size(), 1u);
}

// Pins both ends of the allowed length: a missing request id and one of 257 characters are
// refused, while 256 is accepted and merely finds nothing. An unknown receipt given to
// work_execute, by contrast, is an error.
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

// The input has no target either, so the message also shows that the orchestrator is looked for
// before the input is read.
TEST_F(WorkArmsTest, WorkNeedsAChatWithAnOrchestrator) {
  open_host(false);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::work_admit, json(R"({"task":{}})"))),
            "this app runs a single agent");
}

// Sets just the four fields that selection compares; task and turn stay unset, so a receipt made
// here is not stoppable unless a test adds one.
orchestrate::WorkReceipt receipt_of(std::string id, std::string conversation, std::uint64_t sequence,
                                    std::uint64_t created_ms) {
  orchestrate::WorkReceipt r;
  r.id = std::move(id);
  r.conversation = std::move(conversation);
  r.sequence = sequence;
  r.created_ms = created_ms;
  return r;
}

// In each case exactly one of active and refusal is set. The first shows that sequence outranks
// creation: r-b with (5, 10) beats the selected r-a with (3, 50), while r-c with sequence 9 is in
// another conversation and does not count.
TEST(SelectExecution, TheActiveReceiptIsItsConversationsNewest) {
  const struct {
    const char* name;
    std::vector<orchestrate::WorkReceipt> receipts;
    const char* selected;
    const char* active;   // when chosen
    const char* refusal;  // when refused
  } cases[] = {
      {"the greater sequence, though the smaller was selected",
       {receipt_of("r-a", "c1", 3, 50), receipt_of("r-b", "c1", 5, 10), receipt_of("r-c", "c2", 9, 99)}, "r-a",
       "r-b", nullptr},
      {"equal sequences: the later creation",
       {receipt_of("r-a", "c1", 4, 20), receipt_of("r-b", "c1", 4, 10)}, "r-b", "r-a", nullptr},
      {"a full tie: the last listed",
       {receipt_of("r-a", "c1", 4, 20), receipt_of("r-b", "c1", 4, 20)}, "r-a", "r-b", nullptr},
      {"another conversation's receipts do not count",
       {receipt_of("r-a", "c1", 1, 1), receipt_of("r-b", "c2", 7, 7)}, "r-a", "r-a", nullptr},
      {"a receipt of another item", {receipt_of("r-a", "c1", 1, 1)}, "r-z", nullptr,
       "the selected execution belongs to another work item"},
      {"a receipt without a conversation joins no others",
       {receipt_of("r-a", "", 1, 1), receipt_of("r-b", "", 5, 5), receipt_of("r-c", "c1", 2, 2)}, "r-a", nullptr,
       "the selected conversation is unavailable"},
  };
  for (const auto& c : cases) {
    WorkBundle bundle;
    bundle.item.id = "w-1";
    bundle.receipts = c.receipts;
    // A value set beforehand, so that a refusal can be shown to leave it alone; a successful
    // selection would overwrite it.
    bundle.start_receipt = "r-a";
    auto active = select_execution(bundle, c.selected);
    if (c.refusal) {
      ASSERT_FALSE(active) << c.name;
      EXPECT_EQ(active.error(), c.refusal) << c.name;
      EXPECT_EQ(bundle.receipts.size(), c.receipts.size()) << c.name << ": the bundle is left as it was";
      EXPECT_EQ(bundle.start_receipt, "r-a") << c.name;
      continue;
    }
    ASSERT_TRUE(active) << c.name << ": " << active.error();
    EXPECT_EQ(active->id, c.active) << c.name;
  }
}

// One item with two conversations, c1 and c2, from which c1 is selected. Every collection in the
// bundle holds something of c2 that has to disappear.
TEST(SelectExecution, TheBundleKeepsOnlyWhatTheExecutionRan) {
  using S = orchestrate::TaskState;
  auto task = [](std::string id, std::optional<std::string> conversation, std::optional<std::string> parent,
                 S state) {
    orchestrate::TaskRecord t;
    t.id = std::move(id);
    t.conversation = std::move(conversation);
    t.parent = std::move(parent);
    t.state = state;
    return t;
  };
  WorkBundle b;
  b.item.id = "w-1";
  b.item.tasks = {"t1", "t2", "t3", "t9"};
  // Only t1 names c1. t2 is reached through t1 and t3 through t2, so keeping t3 takes two steps of
  // delegation; t9 belongs to c2 and has no parent.
  b.tasks = {task("t1", "c1", std::nullopt, S::done), task("t2", std::nullopt, "t1", S::done),
             task("t3", std::nullopt, "t2", S::queued), task("t9", "c2", std::nullopt, S::running)};
  b.receipts = {receipt_of("r1", "c1", 1, 1), receipt_of("r9", "c2", 2, 2), receipt_of("r2", "c1", 3, 3)};
  // The newest request of c1 names t3, which is still queued; this is what makes r2 stoppable at
  // the end.
  b.receipts[2].task = "t3";
  b.turns = {GeneralTurnRecord{"r9", "c2", orchestrate::GeneralWorkState::pending, std::nullopt}};
  b.run = orchestrate::Run{};
  b.run->id = "run-1";
  b.run->conversation = "c2";
  b.item.run = "run-1";
  b.delivery_error = "the report was not posted";
  b.start_receipt = "r9";
  // One failure for each kind of run reference, with t2 and t9 as a kept and a dropped task. Only
  // d1 refers to something that stays.
  b.failures = {WorkFailure{orchestrate::TaskRunRef{"t2"}, "d1", "broke", false, false},
                WorkFailure{orchestrate::TaskRunRef{"t9"}, "d2", "broke", false, false},
                WorkFailure{orchestrate::GeneralRunRef{"r9"}, "d3", "broke", false, false},
                WorkFailure{orchestrate::AutomationRunRef{"run-1"}, "d4", "broke", false, false}};

  // Selecting r1 answers r2: both are in c1, and sequence 3 is greater than 1.
  auto active = select_execution(b, "r1");
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ(active->id, "r2");
  std::vector<std::string> tasks;
  for (const auto& t : b.tasks) tasks.push_back(t.id);
  EXPECT_EQ(tasks, (std::vector<std::string>{"t1", "t2", "t3"})) << "delegated at any depth";
  EXPECT_EQ(b.item.tasks, (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(b.receipts.size(), 2u);
  EXPECT_TRUE(b.turns.empty());
  EXPECT_FALSE(b.run);
  EXPECT_FALSE(b.item.run);
  EXPECT_EQ(b.item.conversation, "c1");
  ASSERT_EQ(b.failures.size(), 1u);
  EXPECT_EQ(b.failures[0].digest, "d1");
  EXPECT_FALSE(b.delivery_error) << "it was the removed run's";
  EXPECT_EQ(b.start_receipt, "r2") << "its task has not started";
}

}  // namespace
}  // namespace qiv::ui
