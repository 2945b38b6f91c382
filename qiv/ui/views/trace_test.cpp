/*
 * Checks how a task's stored events become the detail of one call. The fixture holds a finished
 * task with two calls, one answered and one not, and each test changes the state or the events as
 * it needs before asking for a call by id. Together they cover the timing, the choice of entries,
 * the status of an unanswered call and the failure on an unreadable event.
 */
#include "qiv/ui/views/trace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::ui {
namespace {

namespace event = runtime::event;
using orchestrate::CallStatus;

event::ToolResult result(std::string id, std::string action, bool ok) {
  event::ToolResult r;
  r.id = std::move(id);
  r.action = std::move(action);
  r.ok = ok;
  return r;
}

// One stored orchestrator event of the task, as task_events gives it.
Json task_event(std::uint64_t at_ms, const runtime::HarnessEvent& e) {
  return Json{{"seq", 1}, {"at_ms", at_ms}, {"project", "p1"}, {"type", "agent"}, {"task", "t1"},
              {"agent", "scout"}, {"event", rec::write_value(e)}};
}

class TaskCall : public ::testing::Test {
 protected:
  TaskCall() {
    task.id = "t1";
    task.objective = "read the notes";
    task.state = orchestrate::TaskState::done;
    auto read = result("c1", "files.read", true);
    read.summary = "read a";
    read.invocation = "inv1";
    // The first event is not an agent's, yet it sets time zero. c1 has a call and a result, c2 has
    // a call alone.
    events = {Json{{"seq", 1}, {"at_ms", 1000}, {"project", "p1"}, {"type", "task_started"}, {"task", "t1"}},
              task_event(1005, event::Step{1}),
              task_event(1010, event::TextDelta{"look"}),
              task_event(1011, event::TextDelta{"ing"}),
              task_event(1020, event::ToolCall{"c1", "files.read", Json{{"path", "a"}}}),
              task_event(1030, read),
              task_event(1040, event::ToolCall{"c2", "files.read", Json{{"path", "b"}}})};
  }

  orchestrate::TaskRecord task;
  std::vector<Json> events;
};

TEST_F(TaskCall, TheCallOfATaskIsFoundByIdAndTimedFromItsFirstEvent) {
  auto call = task_trace_call(task, events, "c1");
  ASSERT_TRUE(call);
  ASSERT_TRUE(*call);
  const CallTrace& c = **call;
  EXPECT_EQ(c.call["n"], 1);
  EXPECT_EQ(c.call["status"], "ok");
  EXPECT_EQ(c.call["at_ms"], 20);  // since the task's first event
  EXPECT_EQ(c.call["step"], 1);
  EXPECT_EQ(c.invocation, "inv1");
  // The step, the text and c2's call stay out, which leaves the two entries with c1's number.
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0]["kind"], "tool_call");
  EXPECT_EQ(c.entries[1]["kind"], "tool_result");
  EXPECT_EQ(c.entries[1]["at_ms"], 30);

  // An unknown id is a success that holds nothing, distinct from a reading error.
  auto none = task_trace_call(task, events, "c9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The same events give two statuses, because the task's state decides whether the trace is live:
// done gives not_run, waiting gives running.
TEST_F(TaskCall, ACallWithoutResultRunsOnlyWhileTheTaskIsUnfinished) {
  EXPECT_EQ((*task_trace_call(task, events, "c2"))->call["status"], "not_run");
  task.state = orchestrate::TaskState::waiting;
  EXPECT_EQ((*task_trace_call(task, events, "c2"))->call["status"], "running");
}

// A stored event that does not read is a damaged record, not a refusal.
TEST_F(TaskCall, AnUnreadableEventFailsTheCall) {
  events.push_back(Json{{"at_ms", 1050}, {"type", "agent"}, {"event", Json{{"type", "no_such_event"}}}});
  // c1 itself is readable, but the whole event list is read before the search, so the bad last
  // event fails the lookup.
  EXPECT_THAT(task_trace_call(task, events, "c1"), qiv::testing::FailsWith(UiErrorKind::Record));
}

}  // namespace
}  // namespace qiv::ui
