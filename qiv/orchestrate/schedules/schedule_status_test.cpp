// The status texts of a schedule for each state of its last task, in the
// schedule's own zone.
#include "qiv/orchestrate/schedules/schedule_status.hpp"

#include <gtest/gtest.h>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_task;
using testing::task_of;

// 2023-11-14T22:13:20Z, a Tuesday.
constexpr std::uint64_t kStatusNow = 1'700'000'000'000;
constexpr std::uint64_t kStatusHour = 3'600'000;

// Holds one orchestrator per test. The schedule under test is only a local record that is never
// stored, as the row needs just the record and the orchestrator's tasks.
class ScheduleStatus : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
  }

  // The id and the spoken form are overwritten with fixed texts so that rows can be compared word
  // for word.
  ScheduleRecord schedule() {
    When when;
    when.at = "09:00";
    auto s = ScheduleRecord::create("p1", "writer", {}, when, kStatusNow);
    s.id = "s-1";
    s.says = "every day at 09:00";
    s.task.objective = "send the report";
    s.runs = 3;
    return s;
  }

  // Replaces t-1 with a task in the given state. It is created 30 hours before now, Monday 16:13,
  // a time no other row uses, so a text with it proves that the creation time was taken.
  void last_task(TaskState state, std::optional<std::uint64_t> finished = {}, bool question = false,
                 std::optional<std::uint64_t> retry_at = {}) {
    orch_->tasks().remove("t-1");
    auto task = task_of("t-1", "writer", state);
    task.created_ms = kStatusNow - 30 * kStatusHour;
    task.finished_ms = finished;
    if (question) task.question = Question{};
    task.retry_at_ms = retry_at;
    add_task(*orch_, task);
  }

  // The expected texts carry no zone name, which holds while the computer's zone is UTC.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(ScheduleStatus, EachStateOfTheLastTaskHasItsText) {
  ScheduleRecord s = schedule();
  const std::uint64_t next = kStatusNow + 11 * kStatusHour;  // Wed 09:13
  s.next_ms = next;
  auto row = schedule_status_row(*orch_, s);
  EXPECT_EQ(row.id, "s-1");
  EXPECT_EQ(row.says, "every day at 09:00");
  EXPECT_EQ(row.objective, "send the report");
  EXPECT_EQ(row.runs, 3u);
  EXPECT_EQ(row.status, "next Wed 09:13");  // no last task
  EXPECT_EQ(row.last, std::nullopt);

  s.last_task = "t-1";
  // Each row sets all that the status depends on: the task's state and times, an open question,
  // the paused flag and whether a next run is known.
  const struct {
    TaskState state;
    std::optional<std::uint64_t> finished;
    bool question;
    std::optional<std::uint64_t> retry_at;
    bool paused;
    bool next;
    std::string status;
    std::optional<std::string> last;
  } cases[] = {
      {TaskState::running, {}, false, {}, true, true, "running now", std::nullopt},
      {TaskState::waiting, {}, true, {}, false, true, "waits for you", std::nullopt},
      {TaskState::queued, {}, false, kStatusNow + kStatusHour, false, true, "trying again at Tue 23:13", std::nullopt},
      {TaskState::done, kStatusNow - 24 * kStatusHour, false, {}, false, true, "next Wed 09:13", "ran Mon 22:13"},
      {TaskState::done, {}, false, {}, false, false, "ran Mon 16:13", "ran Mon 16:13"},  // created_ms stands in
      {TaskState::done, kStatusNow - kStatusHour, false, {}, true, true, "paused", "ran Tue 21:13"},
      {TaskState::failed, kStatusNow - kStatusHour, false, {}, false, true, "did not finish Tue 21:13", "did not finish Tue 21:13"},
      {TaskState::cancelled, kStatusNow - kStatusHour, false, {}, false, false, "", std::nullopt},
  };
  // The paused flag and the next run are set again for each row, so nothing is carried over from
  // the row before.
  for (const auto& c : cases) {
    last_task(c.state, c.finished, c.question, c.retry_at);
    s.paused = c.paused;
    // Without a next run the status falls back to the last outcome. That is why the done row with
    // no next run expects "ran Mon 16:13", while the cancelled one, which has no outcome text,
    // expects an empty status.
    s.next_ms = c.next ? std::optional(next) : std::nullopt;
    row = schedule_status_row(*orch_, s);
    EXPECT_EQ(row.status, c.status) << static_cast<int>(c.state);
    EXPECT_EQ(row.last, c.last) << static_cast<int>(c.state);
  }
}

// Failed is the one state here whose text comes wholly from the last outcome, so without a task
// there is nothing to show.
TEST_F(ScheduleStatus, AFailedScheduleWithoutALastTaskHasAnEmptyStatus) {
  ScheduleRecord s = schedule();
  s.target = "a-1";
  s.last_task = "ar-missing";  // its run cannot be read: failed
  // Reading the missing run logs an error; it is captured here because it is expected.
  testing::LogCapture log;
  const auto row = schedule_status_row(*orch_, s);
  EXPECT_EQ(row.state, ScheduleState::failed);
  EXPECT_EQ(row.status, "");
  EXPECT_EQ(row.last, std::nullopt);
}

// The instant is the same as "Wed 09:13" in UTC. Five hours behind makes it 04:13, and the text
// names the zone because it is not the computer's.
TEST_F(ScheduleStatus, TimesAreShownInTheSchedulesOwnZone) {
  ScheduleRecord s = schedule();
  s.when.tz = "America/New_York";
  s.next_ms = kStatusNow + 11 * kStatusHour;
  EXPECT_EQ(schedule_status_row(*orch_, s).status, "next Wed 04:13 EST");
}

// One table names the states: the page's class names read the name, the
// replies to agents the label, and the name reads back as its state.
TEST(ScheduleStateNames, EachStateHasItsNameAndLabel) {
  // All seven states are listed. Only asking has a label that differs from its name.
  const struct {
    ScheduleState state;
    std::string_view name;
    std::string_view label;
  } cases[] = {
      {ScheduleState::scheduled, "scheduled", "scheduled"},
      {ScheduleState::running, "running", "running"},
      {ScheduleState::asking, "asking", "waiting for your answer"},
      {ScheduleState::retrying, "retrying", "retrying"},
      {ScheduleState::succeeded, "succeeded", "succeeded"},
      {ScheduleState::failed, "failed", "failed"},
      {ScheduleState::paused, "paused", "paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(schedule_state_name(c.state), c.name);
    EXPECT_EQ(schedule_state_label(c.state), c.label);
    // Records write the state as its name, so a changed name would also change what is written and
    // what can be read back.
    EXPECT_EQ(rec::write_value(c.state), Json(std::string(c.name)));
    EXPECT_EQ(rec::read<ScheduleState>(Json(std::string(c.name))).value(), c.state);
  }
}

}  // namespace
}  // namespace qiv::orchestrate
