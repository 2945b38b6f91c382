// Booking a turn's events on its task and agent, and budget stops.
#include "qiv/orchestrate/execution/booking.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests
namespace e = runtime::event;

// The 7 cached tokens are there to show that they stay out of the budget sum.
runtime::HarnessEvent model_call(std::uint32_t prompt, std::uint32_t completion, bool measured = true) {
  e::ModelCall call;
  call.usage.prompt_tokens = prompt;
  call.usage.completion_tokens = completion;
  call.usage.cached_tokens = 7;
  call.usage.measured = measured;
  return call;
}

// Both inputs exceed the preview limits: 250 characters against 200, and 30 elements against 20.
runtime::HarnessEvent tool_call(std::string id) {
  e::ToolCall call;
  call.id = std::move(id);
  call.action = "fs.read";
  call.input = Json{{"path", std::string(250, 'p')}, {"lines", Json(std::vector<int>(30, 1))}};
  return call;
}

// Sets up a running `t1` with a budget of 1000 tokens and a queued child `t2`, so that a stop of
// the whole tree can be seen on the child.
class Booking : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    orch_ = open_exec();
    ASSERT_TRUE(orch_);
    add_agent(*orch_, agent_of("a"));
    auto task = task_of("t1", "a", TaskState::running);
    task.usage = Usage::zero();
    task.budget.max_tokens = 1000;
    task.children = {"t2"};
    add_task(*orch_, task);
    add_task(*orch_, task_of("t2", "b", TaskState::queued));
  }

  // Draining consumes the feed, so each call returns only the budget events since the previous
  // one.
  std::vector<std::string> budget_events(OrchEventFeed& feed) {
    std::vector<std::string> out;
    for (const auto& event : drain(feed)) {
      if (const auto* over = std::get_if<ev::BudgetExceeded>(&event.kind)) out.push_back(over->limit);
    }
    return out;
  }

  std::shared_ptr<Orchestrator> orch_;
};

// 600 + 400 meets the limit of 1000 and passes; one more token makes 1001 and stops both tasks.
// Calls after the stop are still booked, which is why the agent ends at 600 + 1 + 5 = 606 prompt
// tokens.
TEST_F(Booking, TokensPastTheLimitStopTheTree) {
  auto feed = orch_->events().subscribe();
  record_model_calls(*orch_, "t1", "a", model_call(600, 400));  // exactly 1000
  EXPECT_TRUE(budget_events(feed).empty());
  EXPECT_FALSE(orch_->tasks().stop_reason("t1"));
  auto stored = stored_task("t1");
  EXPECT_EQ(stored->usage.prompt_tokens, 600u);
  EXPECT_EQ(stored->usage.cached_tokens, 7u);
  EXPECT_TRUE(stored->usage.measured);  // the first call booked decides

  record_model_calls(*orch_, "t1", "a", model_call(1, 0, false));
  EXPECT_EQ(budget_events(feed), std::vector<std::string>{"tokens: 1001 of 1000"});
  EXPECT_EQ(orch_->tasks().stop_reason("t2"), StopReason::budget("tokens: 1001 of 1000"));
  // One unmeasured call clears the flag for the task's whole usage.
  EXPECT_FALSE(stored_task("t1")->usage.measured);
  EXPECT_EQ(orch_->tasks().stop_reason("t1"), StopReason::budget("tokens: 1001 of 1000"));

  record_model_calls(*orch_, "t1", "a", model_call(5, 0));  // already stopped: no second event
  EXPECT_TRUE(budget_events(feed).empty());
  const auto usage = orch_->agents().get("a")->usage;
  EXPECT_EQ(usage.model_calls, 3u);
  EXPECT_EQ(usage.prompt_tokens, 606u);
}

// With a maximum of 0 the first call is already one too many, and its 2000 tokens pass the token
// limit as well. A single event must name the model calls.
TEST_F(Booking, BothLimitsOverNameTheModelCalls) {
  orch_->tasks().change("t1", [](TaskRecord& t) { t.budget.max_model_calls = 0; });
  auto feed = orch_->events().subscribe();
  record_model_calls(*orch_, "t1", "a", model_call(2000, 0));
  EXPECT_EQ(budget_events(feed), std::vector<std::string>{"model calls: 1 of 0"});
}

// The usage does go over the budget here, but the stop reason already set ends the budget check
// before it emits or stops anything.
TEST_F(Booking, ACancelledTaskOverItsBudgetStaysCancelled) {
  orch_->tasks().run_stop("t1", StopReason::cancelled());
  auto feed = orch_->events().subscribe();
  record_model_calls(*orch_, "t1", "a", model_call(2000, 0));
  EXPECT_TRUE(budget_events(feed).empty());
  EXPECT_EQ(orch_->tasks().stop_reason("t1"), StopReason::cancelled()) << "not turned into a budget stop";
}

// Each new entry past fifty pushes out the oldest: `c51` removes `c1`, the reused result removes
// `c2`, and `c52` removes `c3`.
TEST_F(Booking, ToolCallsKeepTheNewestFifty) {
  for (int i = 1; i <= 51; ++i) record_model_calls(*orch_, "t1", "a", tool_call("c" + std::to_string(i)));
  auto calls = [&] { return orch_->tasks().get("t1")->tool_calls; };
  ASSERT_EQ(calls().size(), 50u);
  EXPECT_EQ(calls().front().id, "c2");
  // A reused result is logged too, and the log still keeps its newest 50.
  record_model_calls(*orch_, "t1", "a", e::Duplicate{"fs.read", "the earlier result"});
  EXPECT_EQ(calls().size(), 50u);
  EXPECT_EQ(calls().front().id, "c3");
  EXPECT_TRUE(calls().back().reused);
  record_model_calls(*orch_, "t1", "a", tool_call("c52"));
  EXPECT_EQ(calls().size(), 50u);

  e::ToolResult result;
  result.id = "c52";
  result.ok = true;
  result.summary = "  read it  ";
  result.invocation = "inv-1";
  record_model_calls(*orch_, "t1", "a", result);
  // No logged call has this id, so no entry changes, yet the task's and the agent's counters both
  // reach 2.
  result.id = "unknown";  // still counted
  record_model_calls(*orch_, "t1", "a", result);
  auto stored = stored_task("t1");
  EXPECT_EQ(stored->usage.tool_calls, 2u);
  // The summary was sent with spaces around it and is stored trimmed.
  EXPECT_EQ(stored->tool_calls.back().summary, "read it");
  EXPECT_EQ(stored->tool_calls.back().invocation, "inv-1");

  const auto activity = orch_->agents().activity();
  const auto a = std::ranges::find(activity.agents, "a", [](const AgentActivity& agent) { return agent.record.name; });
  ASSERT_NE(a, activity.agents.end());
  const auto& current = a->current_call;
  ASSERT_TRUE(current);
  EXPECT_EQ(current->task, "t1");
  // `c52` was the last call started, so its input is the one shown. The cut text holds 200
  // characters plus the ellipsis, 201 in all.
  EXPECT_EQ(current->input_preview["path"].get<std::string>(), std::string(200, 'p') + "…");
  EXPECT_EQ(current->input_preview["lines"].size(), 20u);
  EXPECT_EQ(a->record.usage.tool_calls, 2u);
}

// Neither the task nor the agent exists, so both bookings change nothing, but the emit does not
// depend on them.
TEST_F(Booking, AnEventOfAnUnknownTaskIsStillPassedOn) {
  auto feed = orch_->events().subscribe();
  record_model_calls(*orch_, "t-none", "nobody", e::Step{1});
  auto events = drain(feed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::Agent>(events[0].kind).task, "t-none");
}

}  // namespace
}  // namespace qiv::orchestrate
