#include "qiv/runtime/harness/parallel_runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qiv/core/oneshot.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/runtime/harness/harness_test_support.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::runtime::harness {
namespace {

using testing::descriptor;
using testing::Gates;

PlannedCall parallel_runs_planned(std::string word, RiskTier risk = RiskTier::read) {
  PlannedCall p;
  p.call = Call{"id-" + word, "t." + word, Json::object()};
  p.risk = risk;
  p.pre_approved = true;
  return p;
}

class ParallelRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<ActionDescriptor> actions;
    for (const char* w : {"1", "2", "3", "4", "5", "6", "r"}) actions.push_back(descriptor(std::string("t.") + w, RiskTier::read));
    actions.push_back(descriptor("t.m", RiskTier::mutate));
    EXPECT_THAT(fx.engine->try_register_adapter(testing::gated_adapter(gates, actions)), qiv::testing::HasValue());
  }

  // Runs the batch on a thread of its own; the outcome arrives in `done`.
  void start(std::vector<PlannedCall> batch) {
    batch_ = std::move(batch);
    runner_ = spawn("test-batch", [this](std::stop_token) {
      done.set(std::make_shared<BatchOutcome>(run_planned_batch(*fx.engine, "p", batch_, signals)));
    });
  }
  BatchOutcome outcome() { return **done.wait({}); }

  std::vector<std::string> names(const BatchOutcome& out) {
    std::vector<std::string> result;
    for (const auto& r : std::get<std::vector<RunResult>>(out)) result.push_back(r ? r->action : r.error().message());
    return result;
  }

  testing::StoreFixture fx;
  std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  TurnSignals signals{CancelScope::make(), CancelScope::make()};
  OneShot<std::shared_ptr<BatchOutcome>> done;
  std::vector<PlannedCall> batch_;
  Thread runner_;
};

TEST_F(ParallelRunsTest, FourInFlightAndResultsInCallOrder) {
  start({parallel_runs_planned("1"), parallel_runs_planned("2"), parallel_runs_planned("3"), parallel_runs_planned("4"), parallel_runs_planned("5"), parallel_runs_planned("6")});
  for (const char* w : {"1", "2", "3", "4"}) gates->await(std::string("start ") + w);
  for (const char* w : {"4", "2", "3"}) {
    gates->open(w);
    gates->await(std::string("end ") + w);
  }
  // Calls 2 to 4 are held behind the slow first call: none of the last two
  // may start before its result is delivered.
  gates->open("1");
  gates->open_all();
  const BatchOutcome out = outcome();
  EXPECT_THAT(names(out), ::testing::ElementsAre("t.1", "t.2", "t.3", "t.4", "t.5", "t.6"));
  EXPECT_GT(gates->position("start 5"), gates->position("end 1"));
  EXPECT_GT(gates->position("start 6"), gates->position("end 1"));
}

TEST_F(ParallelRunsTest, EmptyBatchCollectsNothing) {
  const BatchOutcome out = run_planned_batch(*fx.engine, "p", {}, signals);
  ASSERT_TRUE(std::holds_alternative<std::vector<RunResult>>(out));
  EXPECT_TRUE(std::get<std::vector<RunResult>>(out).empty());
}

class ReadBatchStopTest : public ParallelRunsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadBatchStopTest, EitherSignalStopsAReadBatch) {
  const bool by_interrupt = GetParam();
  start({parallel_runs_planned("r"), parallel_runs_planned("1")});
  gates->await("start r");
  gates->await("start 1");
  (by_interrupt ? signals.interrupt : signals.cancel)->cancel();
  EXPECT_TRUE(std::holds_alternative<RunsCancelled>(outcome()));
  runner_.join();
  // The engine kept the rows of the runs that were stopped as failed.
  auto rows = store::store_invocation_list(*fx.store, "p");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2U);
  for (const auto& inv : *rows) EXPECT_EQ(inv.status, InvocationStatus::failed) << inv.action;
}

INSTANTIATE_TEST_SUITE_P(BySignal, ReadBatchStopTest, ::testing::Values(true, false));

// A call that ended just before the stop may have done something outside:
// its invocation is named with the one the stop cut short, in call order.
TEST_F(ParallelRunsTest, AStoppedBatchNamesTheInvocationsItsCallsLeft) {
  start({parallel_runs_planned("r"), parallel_runs_planned("1")});
  gates->await("start 1");
  gates->open("r");
  gates->await("end r");
  signals.cancel->cancel();
  const BatchOutcome out = outcome();
  ASSERT_TRUE(std::holds_alternative<RunsCancelled>(out));
  runner_.join();
  auto rows = store::store_invocation_list(*fx.store, "p");
  ASSERT_TRUE(rows.has_value());
  std::map<std::string, std::string> id_of;
  for (const auto& inv : *rows) id_of[inv.action] = inv.id;
  ASSERT_EQ(id_of.size(), 2U);
  EXPECT_THAT(std::get<RunsCancelled>(out).invocations, ::testing::ElementsAre(id_of["t.r"], id_of["t.1"]));
}

TEST_F(ParallelRunsTest, AnInterruptLetsAChangeRunToItsEnd) {
  start({parallel_runs_planned("r"), parallel_runs_planned("m", RiskTier::mutate)});
  gates->await("start r");
  gates->await("start m");
  signals.interrupt->cancel();
  gates->open_all();
  const BatchOutcome out = outcome();
  ASSERT_TRUE(std::holds_alternative<std::vector<RunResult>>(out));
  EXPECT_THAT(names(out), ::testing::ElementsAre("t.r", "t.m"));
  for (const auto& r : std::get<std::vector<RunResult>>(out)) EXPECT_EQ(r->status, InvocationStatus::ok);
}

TEST_F(ParallelRunsTest, TheCancelSignalStopsAChangeAndEndsItsScope) {
  auto ended = std::make_shared<bool>(false);
  auto hook = std::make_shared<LifecycleHook>(
      "process-1",
      [ended]() -> std::expected<void, std::string> {
        *ended = true;
        return {};
      },
      LifecycleAction{});
  ASSERT_TRUE(signals.cancel->bind(hook).has_value());
  start({parallel_runs_planned("m", RiskTier::mutate)});
  gates->await("start m");
  signals.cancel->cancel();
  EXPECT_TRUE(std::holds_alternative<RunsCancelled>(outcome()));
  EXPECT_TRUE(*ended);
}

TEST_F(ParallelRunsTest, WithoutACancelSignalAnInterruptStillStopsAReadBatch) {
  signals.cancel.reset();
  start({parallel_runs_planned("r")});
  gates->await("start r");
  signals.interrupt->cancel();
  EXPECT_TRUE(std::holds_alternative<RunsCancelled>(outcome()));
}

TEST_F(ParallelRunsTest, AFailingEndOfRegisteredWorkIsAnIoError) {
  auto hook = std::make_shared<LifecycleHook>(
      "process-1", []() -> std::expected<void, std::string> { return std::unexpected(std::string("kill failed")); },
      LifecycleAction{});
  ASSERT_TRUE(signals.cancel->bind(hook).has_value());
  start({parallel_runs_planned("r")});
  gates->await("start r");
  signals.cancel->cancel();
  const BatchOutcome out = outcome();
  ASSERT_TRUE(std::holds_alternative<RuntimeError>(out));
  EXPECT_EQ(std::get<RuntimeError>(out).message(), "io: kill failed");
}

}  // namespace
}  // namespace qiv::runtime::harness
