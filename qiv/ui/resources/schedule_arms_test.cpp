// The page's schedules over a real orchestrator: the views of its schedules,
// one schedule's runs and the calendar request's checks.
#include "qiv/ui/resources/schedule_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using orchestrate::TaskState;

// Seeds the orchestrator directly through its own state and commands, then asks through run(), so
// each test compares what was stored with what the page is answered. A test opens the host before
// it calls a helper, and spawns `writer` before it makes a schedule, since schedules and runs here
// name that agent as their owner.
class ScheduleArmsTest : public testing::ResourceFixture {
 protected:
  // Goes through the orchestrator's schedule_create and hands back the record, whose id the tests
  // need for their requests. `chat` is stored as report_to, which is what the `session` filter
  // matches and what the view shows as `chat`; without it the schedule reports to no chat.
  orchestrate::ScheduleRecord scheduled(std::string objective, std::optional<std::string> chat = {}) {
    orchestrate::TaskSpec spec;
    spec.objective = std::move(objective);
    spec.report_to = std::move(chat);
    orchestrate::When when;
    when.at = "09:00";
    auto made = orchestrate::schedule_create(*orch, "writer", spec, when);
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }
  // Puts a task that names the schedule straight into the orchestrator's state, so a test chooses
  // the id, the state and the creation time itself instead of waiting for a real run. `created`
  // decides where the run stands in the answer, latest first.
  void add_run(const std::string& schedule, std::string id, std::uint64_t created, TaskState state,
               std::optional<std::string> waiting_on = {}, bool waits_turn = false) {
    orchestrate::TaskRecord task;
    task.id = std::move(id);
    task.owner = "writer";
    task.schedule = schedule;
    task.created_ms = created;
    task.state = state;
    task.waiting_on = std::move(waiting_on);
    task.waits_turn = waits_turn;
    orchestrate::testing::add_task(*orch, task);
  }

  // Like add_run, but the run has ended as failed and keeps `error` word for word; what the page
  // makes of that text is the arm's doing.
  void add_failed_run(const std::string& schedule, std::string id, std::uint64_t created, std::string error) {
    orchestrate::TaskRecord task;
    task.id = std::move(id);
    task.owner = "writer";
    task.schedule = schedule;
    task.created_ms = created;
    task.state = TaskState::failed;
    task.error = std::move(error);
    orchestrate::testing::add_task(*orch, task);
  }

  // Returns void because ASSERT_TRUE needs it. A failure here ends only this helper, and the
  // calling test goes on.
  void spawn_writer() {
    orchestrate::AgentSpec spec;
    spec.name = "writer";
    ASSERT_TRUE(orchestrate::run_command(*orch, {orchestrate::cmd::SpawnAgent{spec}}));
  }

  // Held as a member so that the computer's zone is UTC for the whole test: "09:00" then means the
  // same moment on whatever machine runs it.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
};

TEST_F(ScheduleArmsTest, SchedulesAreListedAsTheirViewsAndKeptToOneChat) {
  open_host(true);
  spawn_writer();
  const auto first = scheduled("send the report", "c-1");
  // Reports to no chat, so it must appear in the full list and be absent when the list is asked
  // for c-1.
  scheduled("count the stock");
  // An empty `session` names no chat and therefore filters nothing: both schedules come back.
  const auto all = run(ref(ResourceKind::project), K::schedules, Json{{"session", ""}});
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u);
  std::vector<std::string> keys;
  // Collected in the order the record holds them. The expected list is not alphabetical, so the
  // check fixes the order of the fields as well as their names, and a field added to the view has
  // to be added here too.
  for (const auto& [key, value] : (*all)[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "version", "admission_error", "admission_retry_ms", "id", "agent",
                                            "objective", "context", "says", "tz", "next_ms", "next", "paused", "state",
                                            "status", "last", "chat", "runs", "missed", "skipped", "last_task"}));
  const auto one = run(ref(ResourceKind::project), K::schedules, Json{{"session", "c-1"}});
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]["id"], first.id);
  EXPECT_EQ((*one)[0]["chat"], "c-1");
  EXPECT_EQ((*one)[0]["state"], "scheduled");
  // Built from the `next` of the same record, so the check does not depend on the day the test
  // runs.
  EXPECT_EQ((*one)[0]["status"], "next " + (*one)[0]["next"].get<std::string>());

  // Paused through the orchestrator and not through the page, to show that the view follows the
  // state: the status turns from "next ..." into "paused".
  ASSERT_TRUE(orchestrate::run_command(*orch, {orchestrate::cmd::PauseSchedule{first.id}}));
  const auto paused = run(ref(ResourceKind::project), K::schedules, Json{{"session", "c-1"}});
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)[0]["status"], "paused");
  EXPECT_EQ((*paused)[0]["paused"], true);
}

// A run that failed on a reply the model could not use says so in one
// sentence, without the reply's detail; any other failure as it was kept.
TEST_F(ScheduleArmsTest, ARunsErrorIsShownAsAPersonReadsIt) {
  open_host(true);
  spawn_writer();
  const auto schedule = scheduled("send the report");
  // The part before the colon is what marks a reply that could not be used; the part after it is
  // the detail that must not reach the page.
  add_failed_run(schedule.id, "t-1", 1000, "the model's reply could not be used: expected a JSON object at line 1");
  add_failed_run(schedule.id, "t-2", 2000, "io: disk full");
  const auto shown = run(ref(ResourceKind::project), K::schedule, Json{{"schedule", schedule.id}});
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ((*shown)["runs"].size(), 2u);
  // t-2 was created at 2000 and t-1 at 1000, so the later one stands first.
  EXPECT_EQ((*shown)["runs"][0]["error"], "io: disk full");
  EXPECT_EQ((*shown)["runs"][1]["error"], "The model's reply could not be used.");
}

TEST_F(ScheduleArmsTest, OneScheduleShowsItsLatestRunsUpToItsLimit) {
  open_host(true);
  spawn_writer();
  const auto schedule = scheduled("send the report");
  // Sixty runs, created from 1000 to 1059, are more than the cap of 50, so the cap itself decides
  // the first case below and not a lack of runs.
  for (int i = 0; i < 60; ++i) add_run(schedule.id, "t-" + std::to_string(100 + i), 1000 + i, TaskState::done);
  add_run(schedule.id, "t-waits", 5000, TaskState::queued, "agent writer is busy", true);
  // Added last but created at 4000, before t-waits at 5000, so the answer can only be right if it
  // sorts by creation time and not by the order of adding. It has ended, yet still carries a wait
  // that must not be shown.
  add_run(schedule.id, "t-ended", 4000, TaskState::failed, "capacity of mock", true);
  // Out of 62 runs, a limit of 500 is cut to 50, no limit gives 20, and a limit of 2 is taken as
  // it is.
  const struct {
    Json input;
    std::size_t runs;
  } cases[] = {
      {Json{{"schedule", schedule.id}, {"limit", 500}}, 50},
      {Json{{"schedule", schedule.id}}, 20},
      {Json{{"schedule", schedule.id}, {"limit", 2}}, 2},
  };
  for (const auto& c : cases) {
    const auto shown = run(ref(ResourceKind::project), K::schedule, c.input);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["runs"].size(), c.runs) << print_json(c.input);
    EXPECT_EQ((*shown)["schedule"]["id"], schedule.id);
  }
  const auto shown = run(ref(ResourceKind::project), K::schedule, Json{{"schedule", schedule.id}, {"limit", 2}});
  EXPECT_EQ((*shown)["runs"][0]["task"], "t-waits");
  // For a queued run with waits_turn set, the page says "its turn" in place of the stored "agent
  // writer is busy".
  EXPECT_EQ((*shown)["runs"][0]["waiting_on"], "its turn");
  EXPECT_EQ((*shown)["runs"][1]["task"], "t-ended");
  // A run that has ended waits for nothing, so its stored "capacity of mock" and its waits_turn
  // are both left out.
  EXPECT_EQ((*shown)["runs"][1]["waiting_on"], nullptr);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::schedule, Json{{"schedule", "s-none"}})),
            "no schedule `s-none`");
}

TEST_F(ScheduleArmsTest, TheCalendarRequestIsCheckedBeforeTheSnapshot) {
  open_host(true);
  // A null calendar lacks all three fields, and the answer names from_ms. A fraction or a negative
  // number counts as a missing time, and a timezone that is no text as a missing timezone. The
  // range from 1 to 1 is empty and gets the same sentence as one that is too long.
  const struct {
    Json calendar;
    std::string outcome;
  } cases[] = {
      {nullptr, "Calendar needs from_ms"},
      {Json{{"from_ms", 1.5}, {"to_ms", 2}, {"timezone", "UTC"}}, "Calendar needs from_ms"},
      {Json{{"from_ms", -1}, {"to_ms", 2}, {"timezone", "UTC"}}, "Calendar needs from_ms"},
      {Json{{"from_ms", 1}, {"timezone", "UTC"}}, "Calendar needs to_ms"},
      {Json{{"from_ms", 1}, {"to_ms", 2}, {"timezone", 3}}, "Calendar needs timezone"},
      {Json{{"from_ms", 1}, {"to_ms", 1}, {"timezone", "UTC"}}, "Calendar range must be at most 62 days"},
      {Json{{"from_ms", 1}, {"to_ms", 2}, {"timezone", "Nowhere/City"}}, "Invalid calendar timezone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::schedules, Json{{"calendar", c.calendar}})), c.outcome)
        << print_json(c.calendar);
  }
  // The shortest range that passes, one millisecond, shows that the refusals above come from the
  // values and not from the form of the request.
  const auto doc = run(ref(ResourceKind::project), K::schedules,
                       Json{{"calendar", {{"from_ms", 1}, {"to_ms", 2}, {"timezone", "UTC"}}}});
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["type"], "qiv.calendar");
}

// Pause, resume and unschedule answer {} rather than the line meant for the
// agents' tools, and each refuses an id the orchestrator does not hold.
TEST_F(ScheduleArmsTest, PauseResumeAndUnscheduleSteerTheScheduleAndAnswerNothing) {
  open_host(true);
  spawn_writer();
  const auto schedule = scheduled("send the report");
  const Json input{{"schedule", schedule.id}};
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::schedule_pause, input)), "ok {}");
  // The answer {} says nothing about the effect, so each step is checked in the orchestrator's own
  // state.
  EXPECT_TRUE(orch->schedules().get(schedule.id)->paused);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::schedule_resume, input)), "ok {}");
  EXPECT_FALSE(orch->schedules().get(schedule.id)->paused);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::unschedule, input)), "ok {}");
  EXPECT_FALSE(orch->schedules().get(schedule.id));
  // Each command is sent without a request and with one, since a request must not change how an
  // unknown schedule is refused.
  for (const K kind : {K::unschedule, K::schedule_pause, K::schedule_resume, K::schedule_run}) {
    const auto refused = run(ref(ResourceKind::project), kind, Json{{"schedule", "x"}});
    ASSERT_FALSE(refused) << operation_display_name(kind);
    EXPECT_TRUE(refused.error().full_text().starts_with("no schedule `x`")) << refused.error();
    const auto with_request = run(ref(ResourceKind::project), kind, Json{{"schedule", "x"}, {"request", "r-1"}});
    ASSERT_FALSE(with_request) << operation_display_name(kind);
    EXPECT_TRUE(with_request.error().full_text().starts_with("no schedule `x`")) << with_request.error();
  }
}

TEST_F(ScheduleArmsTest, RunNowStartsOneTaskPerRequest) {
  open_host(true);
  spawn_writer();
  const auto schedule = scheduled("send the report");
  const Json input{{"schedule", schedule.id}, {"request", "r-1"}};
  const auto first = run(ref(ResourceKind::project), K::schedule_run, input);
  ASSERT_TRUE(first) << first.error();
  const std::string task = (*first)["task"];
  EXPECT_FALSE(task.empty());
  EXPECT_EQ((*first)["receipt"]["schedule"], schedule.id);
  EXPECT_EQ((*first)["receipt"]["request"], "r-1");
  EXPECT_EQ((*first)["receipt"]["execution"], task);
  EXPECT_EQ((*first)["receipt"]["kind"], "task");
  const auto again = run(ref(ResourceKind::project), K::schedule_run, input);
  ASSERT_TRUE(again) << again.error();
  // Repeating request r-1 gives back the whole first answer, receipt included, rather than a
  // refusal because a run is already there.
  EXPECT_EQ(*again, *first);
  // The limit of 10 leaves room for a second run to show, so a size of 1 proves that the repeat
  // started nothing.
  EXPECT_EQ(orchestrate::schedule_runs(*orch, schedule.id, 10).size(), 1u);

}

TEST_F(ScheduleArmsTest, RunNowIsRefusedWhileTheLastRunIsOpen) {
  open_host(true);
  spawn_writer();
  const auto schedule = scheduled("send the report");
  // Queued is enough for a run to count as open, even though no agent has begun it.
  add_run(schedule.id, "t-open", 1000, TaskState::queued, "agent writer is busy");
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::schedule_run, Json{{"schedule", schedule.id}})),
            "a run is still under way; wait for it to end");
  // A request id not seen before does not get past the open run either.
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::schedule_run, Json{{"schedule", schedule.id}, {"request", "r-2"}})),
            "a run is still under way; wait for it to end");
  // The one run is the one added above: neither refused call left a task behind.
  EXPECT_EQ(orchestrate::schedule_runs(*orch, schedule.id, 10).size(), 1u);
}

TEST_F(ScheduleArmsTest, RunNowOfAnOpenScheduleAnswersTheTaskItStarted) {
  open_host(true);
  spawn_writer();
  const auto schedule = scheduled("send the report");
  // The request is the number 4, not a string, so it counts as absent and the answer carries the
  // task without a receipt.
  const auto started = run(ref(ResourceKind::project), K::schedule_run, Json{{"schedule", schedule.id}, {"request", 4}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->contains("task")) << print_json(*started);
  EXPECT_FALSE(started->contains("receipt")) << "a request that is no text is no request";
  EXPECT_TRUE(orch->tasks().get((*started)["task"].get<std::string>()));
}

}  // namespace
}  // namespace qiv::ui
