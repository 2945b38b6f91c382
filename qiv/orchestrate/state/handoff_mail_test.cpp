// The report a handed-off task sends back when it ends.
#include "qiv/orchestrate/state/handoff_mail.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Starts from a pair of tasks that does produce a report. The cases then vary one side, so a
// missing mail can be traced to the change named in the case.
TEST(HandoffMail, OnlyAPersonsPlainTaskOrAContinuationGetsTheReport) {
  auto origin_task = task_of("t-origin", "lead", TaskState::running);
  origin_task.person = true;
  origin_task.thread = "c-9";
  auto ended = task_of("t-child", "helper", TaskState::failed);
  ended.origin = Origin{AgentOrigin{"lead", "t-origin"}};
  ended.handoff_key = "h1";
  ended.error = "disk full";

  struct Case {
    const char* name;
    std::function<void(TaskRecord& origin, TaskRecord& ended)> change;
    bool mailed;
  };
  // The continuation case also clears `person`, which shows that `continues` suffices without it.
  const Case cases[] = {
      {"a person's plain task", [](TaskRecord&, TaskRecord&) {}, true},
      {"a continuation", [](TaskRecord& o, TaskRecord&) { o.person = false; o.continues = "x"; }, true},
      {"an agent's own task", [](TaskRecord& o, TaskRecord&) { o.origin = Origin{AgentOrigin{"boss", "t0"}}; }, false},
      {"a group turn", [](TaskRecord& o, TaskRecord&) { o.group_turn = true; }, false},
      {"reports elsewhere", [](TaskRecord& o, TaskRecord&) { o.report_to = "chat"; }, false},
      {"no hand-off key", [](TaskRecord&, TaskRecord& e) { e.handoff_key.reset(); }, false},
      {"not ended", [](TaskRecord&, TaskRecord& e) { e.state = TaskState::running; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies keep one case's change from leaking into the next.
    auto o = origin_task;
    auto e = ended;
    c.change(o, e);
    TaskTable tasks;
    // Only the origin task needs to be in the table, since the ended task is passed in directly.
    tasks.emplace(o.id, TaskEntry(o));
    auto mail = handoff_result_mail(tasks, e, 42);
    ASSERT_EQ(mail.has_value(), c.mailed);
    if (!mail) continue;
    // The recipient is the agent named in the ended task's origin, and the thread below comes from
    // the origin task.
    EXPECT_EQ(mail->first, "lead");
    EXPECT_EQ(mail->second.text, "could not finish: do t-child");
    EXPECT_EQ(mail->second.context, "disk full");
    EXPECT_EQ(mail->second.thread, std::optional<std::string>("c-9"));
    EXPECT_TRUE(mail->second.result);
  }
  // With an empty table the origin task can't be found, so there is no report.
  EXPECT_FALSE(handoff_result_mail({}, ended, 42));
}

}  // namespace
}  // namespace qiv::orchestrate
