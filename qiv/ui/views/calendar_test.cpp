// The calendar snapshot over records stored in a real store.
#include "qiv/ui/views/calendar.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "qiv/core/record.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {

using orchestrate::RunPhase;
using orchestrate::TaskState;

constexpr std::uint64_t kFrom = 1'772'323'200'000;  // 2026-03-01T00:00:00Z
constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;
constexpr std::string_view kProject = "p1";

// Each test gets a store in its own directory. Tasks and runs are stored at once by put, while
// schedules wait in schedules_ until snapshot writes them, so a test can still change one after
// adding it.
class Calendar : public ::testing::Test {
 protected:
  void SetUp() override { store_ = store::store_open(dir_.path() / "store").value(); }

  // Sets next_ms directly, so a test picks the exact slot. The returned reference is for use at
  // once: the next call may move the vector's elements, and snapshot clears them.
  orchestrate::ScheduleRecord& schedule(std::string id, orchestrate::When when, std::optional<std::uint64_t> next) {
    auto s = orchestrate::ScheduleRecord::create(std::string(kProject), "writer", {}, std::move(when), 1000);
    s.id = std::move(id);
    s.task.objective = "report of " + s.id;
    s.next_ms = next;
    schedules_.push_back(std::move(s));
    return schedules_.back();
  }
  static orchestrate::When every(std::uint32_t minutes) {
    orchestrate::When when;
    when.every_minutes = minutes;
    return when;
  }
  // For a one-time schedule the calendar takes the slot from next_ms and does not look at date and
  // time. The two may differ, as in the slot at 23:59:30 for a schedule at 23:59.
  static orchestrate::When once_at(std::string date, std::string at) {
    orchestrate::When when;
    when.date = std::move(date);
    when.at = std::move(at);
    when.tz = "UTC";
    when.once = true;
    return when;
  }
  void put(const orchestrate::ScheduleRecord& s) {
    ASSERT_TRUE(store::store_record_put(*store_, orchestrate::kScheduleKind, s.id, kProject, s.write_json()));
  }
  void put(const orchestrate::TaskRecord& t) {
    ASSERT_TRUE(store::store_record_put(*store_, orchestrate::kTaskRecordKind, t.id, kProject, t.write_json()));
  }
  void put(const orchestrate::Run& r) {
    ASSERT_TRUE(store::store_record_put(*store_, orchestrate::kRunKind, r.id, kProject, rec::write_value(r)));
  }
  // No start, finish or slot is set, so the calendar takes created as the start and shows the end
  // as unknown, unless the test fills them in.
  static orchestrate::TaskRecord task(std::string id, std::uint64_t created, std::optional<std::string> schedule) {
    orchestrate::TaskRecord t;
    t.id = std::move(id);
    t.project = std::string(kProject);
    t.owner = "writer";
    t.objective = "task " + t.id;
    t.created_ms = created;
    t.schedule = std::move(schedule);
    return t;
  }
  // The digest is made from the id so that a test can recognise it as source_revision. With the
  // default ManualOrigin the event's source is the automation, a-1.
  static orchestrate::Run run(std::string id, std::uint64_t created, std::uint64_t updated, RunPhase phase,
                              orchestrate::RunOrigin origin = orchestrate::ManualOrigin{"req"}) {
    orchestrate::Run r;
    r.id = std::move(id);
    r.project = std::string(kProject);
    r.automation = "a-1";
    r.revision.digest = "d-" + r.id;
    r.revision.draft.name = "Nightly";
    r.origin = std::move(origin);
    r.phase = phase;
    r.created_ms = created;
    r.updated_ms = updated;
    return r;
  }

  // Clearing the list lets a test store a changed schedule under the same id and call this again.
  // The fixed clock makes generated_at 00:00:00.5Z.
  std::expected<Json, UiError> snapshot(std::uint64_t from = kFrom, std::uint64_t to = kFrom + kDay,
                                        std::string zone = "UTC") {
    for (const auto& s : schedules_) put(s);
    schedules_.clear();
    return calendar_snapshot(*store_, kProject, from, to, zone, [] { return kFrom + 500; });
  }
  // Joins id and start text so that one comparison checks which events there are, their times and
  // their order.
  std::vector<std::string> ids(const Json& doc) {
    std::vector<std::string> out;
    for (const Json& e : doc["events"]) out.push_back(e["id"].get<std::string>() + "@" + e["start"].get<std::string>());
    return out;
  }

  // Declared before store_, so it is destroyed after it: the directory outlives the fixture's hold
  // on the store.
  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::vector<orchestrate::ScheduleRecord> schedules_;
};

TEST_F(Calendar, WindowAndZoneAreCheckedFirst) {
  const std::string window = "Calendar range must be at most 62 days";
  // The cases lie at a limit and 1 ms beyond it. The last has both a window that is too long and
  // an unknown zone, and the window's error wins.
  const struct {
    std::uint64_t from, to;
    std::string zone;
    std::string error;  // empty: accepted
  } cases[] = {
      {kFrom, kFrom + kCalendarMaxWindowMs, "UTC", ""},
      {kFrom, kFrom + kCalendarMaxWindowMs + 1, "UTC", window},
      {kFrom, kFrom, "UTC", window},
      {kFrom, kFrom - 1, "UTC", window},
      {kCalendarLatestEndMs - kDay, kCalendarLatestEndMs, "UTC", ""},
      {kCalendarLatestEndMs - kDay, kCalendarLatestEndMs + 1, "UTC", window},
      {kFrom, kFrom + kDay, "Nowhere/City", "Invalid calendar timezone"},
      {kFrom, kFrom + kCalendarMaxWindowMs + 1, "Nowhere/City", window},
  };
  for (const auto& c : cases) {
    const auto doc = snapshot(c.from, c.to, c.zone);
    EXPECT_EQ(doc ? std::string() : doc.error().full_text(), c.error) << c.from << ".." << c.to << " " << c.zone;
  }
}

TEST_F(Calendar, TheDocumentKeepsTheZoneAsGivenAndWritesUtc) {
  // The next hourly slot falls on the window's end, which is excluded, so just one event is left.
  schedule("s-1", every(60), kFrom + kHour);
  const auto doc = snapshot(kFrom, kFrom + 2 * kHour, "europe/madrid");
  ASSERT_TRUE(doc) << doc.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "version", "title", "timezone", "generated_at", "events"}));
  EXPECT_EQ((*doc)["type"], "qiv.calendar");
  EXPECT_EQ((*doc)["version"], 1);
  EXPECT_EQ((*doc)["title"], "Scheduled work");
  EXPECT_EQ((*doc)["timezone"], "europe/madrid");
  EXPECT_EQ((*doc)["generated_at"], "2026-03-01T00:00:00.5Z");
  ASSERT_EQ((*doc)["events"].size(), 1u);
  const Json& e = (*doc)["events"][0];
  // Comparing the printed text also fixes the key order. The revision is taken from the document
  // itself here; the BLAKE3 test below checks its value.
  EXPECT_EQ(print_json(e), R"({"id":"s-1-)" + std::to_string(kFrom + kHour) +
                               R"(","title":"report of s-1","start":"2026-03-01T01:00:00Z","end":"2026-03-01T01:01:00Z",)"
                               R"("all_day":false,"end_known":false,"state":"planned","delivery":"agent_run",)"
                               R"("source_record":"s-1","source_revision":")" +
                               e["source_revision"].get<std::string>() +
                               R"(","next_action":"Scheduled start. Duration is not known. A run does not prove publication."})");
}

TEST_F(Calendar, TimestampsDropTrailingZerosOfTheirMilliseconds) {
  EXPECT_EQ(utc_timestamp_text(kFrom + 9 * kHour).value(), "2026-03-01T09:00:00Z");
  EXPECT_EQ(utc_timestamp_text(kFrom + 9 * kHour + 250).value(), "2026-03-01T09:00:00.25Z");
  EXPECT_EQ(utc_timestamp_text(kCalendarLatestEndMs).value(), "9998-12-31T23:59:59.999Z");
  EXPECT_EQ(utc_timestamp_text(0).value(), "1970-01-01T00:00:00Z");
}

TEST_F(Calendar, PlannedSlotsAreSteppedIntoTheWindow) {
  // Two hourly steps bring this slot from 90 minutes before the window to 30 minutes after its
  // start. Then follow 90 and 150 minutes; 210 lies beyond the three hours.
  schedule("a-hourly", every(60), kFrom - 90 * kMinute);
  schedule("b-at-start", every(360), kFrom);
  schedule("c-paused", every(60), kFrom).paused = true;
  schedule("d-none", every(60), std::nullopt);
  // With its one minute this slot reaches 00:00:30 and overlaps the window; the one at 23:58 ends
  // at 23:59 and is left out.
  schedule("e-once-near", once_at("2026-02-28", "23:59"), kFrom - 30'000);
  schedule("f-once-far", once_at("2026-02-28", "23:58"), kFrom - 2 * kMinute);
  const auto doc = snapshot(kFrom, kFrom + 3 * kHour);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{
                           "e-once-near-" + std::to_string(kFrom - 30'000) + "@2026-02-28T23:59:30Z",
                           "b-at-start-" + std::to_string(kFrom) + "@2026-03-01T00:00:00Z",
                           "a-hourly-" + std::to_string(kFrom + 30 * kMinute) + "@2026-03-01T00:30:00Z",
                           "a-hourly-" + std::to_string(kFrom + 90 * kMinute) + "@2026-03-01T01:30:00Z",
                           "a-hourly-" + std::to_string(kFrom + 150 * kMinute) + "@2026-03-01T02:30:00Z",
                       }));
}

TEST_F(Calendar, AStoredIntervalBelowFiveMinutesIsRefusedOnlyWhenItMustBeStepped) {
  // This slot lies before the window, so the interval is checked before stepping. The second
  // schedule starts inside the window and skips that check; its 23 hours at 4 minutes give 345
  // events, below the limit.
  schedule("s-1", every(4), kFrom - kHour);
  EXPECT_EQ(snapshot().error(), "Invalid stored schedule interval");
  schedule("s-1", every(4), kFrom + kHour);
  EXPECT_TRUE(snapshot());
}

TEST_F(Calendar, UsedSlotsGiveWayToTheTasksAndRunsThatUsedThem) {
  schedule("s-1", every(60), kFrom);
  // The slot, not the start, links the task to the schedule: it was created 5 ms before the slot
  // and started 10 s after it, yet the planned event at 01:00 goes.
  auto used = task("t-1", kFrom + kHour - 5, "s-1");
  used.slot = kFrom + kHour;
  used.started_ms = kFrom + kHour + 10'000;
  used.state = TaskState::running;
  put(used);
  put(run("r-1", kFrom + 2 * kHour, kFrom + 2 * kHour + 5, RunPhase::completed,
          orchestrate::ScheduleOrigin{"s-1", kFrom + 2 * kHour}));
  const auto doc = snapshot(kFrom, kFrom + 3 * kHour);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{
                           "s-1-" + std::to_string(kFrom) + "@2026-03-01T00:00:00Z",
                           "run-t-1@2026-03-01T01:00:10Z",
                           "automation-r-1@2026-03-01T02:00:00Z",
                       }));
  const Json& t = (*doc)["events"][1];
  EXPECT_EQ(t["end"], "2026-03-01T01:01:10Z");
  EXPECT_EQ(t["end_known"], false);
  EXPECT_EQ(t["state"], "running");
  EXPECT_EQ(t["source_record"], "s-1");
  const Json& r = (*doc)["events"][2];
  EXPECT_EQ(r["source_record"], "s-1");
  EXPECT_EQ(r["source_revision"], "d-r-1");
  EXPECT_EQ(r["title"], "Nightly");
  EXPECT_EQ(r["state"], "completed");
  EXPECT_EQ(r["end_known"], true);
}

TEST_F(Calendar, TasksAndRunsByTheirOwnTimes) {
  auto backwards = task("t-back", kFrom + kHour, "s-x");
  backwards.finished_ms = kFrom + 30 * kMinute;  // finished before it was created
  backwards.state = TaskState::done;
  put(backwards);
  put(task("t-plain", kFrom + 2 * kHour, std::nullopt));  // not started by a schedule
  // Last updated three days before the window, so the query by open phase has to find it. r-ended
  // is closed and ended an hour before the window, so it stays out.
  put(run("r-open", kFrom - 3 * kDay, kFrom - 3 * kDay, RunPhase::running));
  put(run("r-ended", kFrom - kDay, kFrom - kHour, RunPhase::completed));
  put(run("r-waits", kFrom + kHour, kFrom + kHour, RunPhase::waiting_approval,
          orchestrate::ScheduleManualOrigin{"s-9", "req"}));
  const auto doc = snapshot();
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{"automation-r-open@2026-02-26T00:00:00Z",
                                                 "automation-r-waits@2026-03-01T01:00:00Z",
                                                 "run-t-back@2026-03-01T01:00:00Z"}));
  EXPECT_EQ((*doc)["events"][0]["end"], "2026-02-26T00:01:00Z");
  EXPECT_EQ((*doc)["events"][0]["source_record"], "a-1");
  EXPECT_EQ((*doc)["events"][1]["source_record"], "s-9");
  EXPECT_EQ((*doc)["events"][1]["state"], "needs_you");
  EXPECT_EQ((*doc)["events"][2]["end"], "2026-03-01T01:00:00.001Z");
  EXPECT_EQ((*doc)["events"][2]["state"], "completed");
}

// Within one second the texts of the starts do not sort as their times:
// "05.55Z" sorts before "05.5Z" and both before the whole second "05Z".
TEST_F(Calendar, EventsSortByTheirStartTimeThenId) {
  put(run("r-1", kFrom + 5'000, kFrom + 5'000, RunPhase::pending));
  put(run("r-2", kFrom + 5'500, kFrom + 5'500, RunPhase::pending));
  put(run("r-3", kFrom + 5'550, kFrom + 5'550, RunPhase::pending));
  put(run("r-4", kFrom + 4'999, kFrom + 4'999, RunPhase::pending));
  // Starts in the same millisecond as r-1, so the id separates them: automation- sorts before
  // run-.
  auto t = task("t-1", kFrom + 5'000, "s-1");
  put(t);
  const auto doc = snapshot();
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(ids(*doc), (std::vector<std::string>{
                           "automation-r-4@2026-03-01T00:00:04.999Z", "automation-r-1@2026-03-01T00:00:05Z",
                           "run-t-1@2026-03-01T00:00:05Z", "automation-r-2@2026-03-01T00:00:05.5Z",
                           "automation-r-3@2026-03-01T00:00:05.55Z"}));
}

TEST_F(Calendar, AThousandEventsAreTheLimit) {
  schedule("s-1", every(5), kFrom);
  // Slots at 0 to 999 times 5 minutes give 1,000 events; the window below is one interval longer
  // and takes in one more.
  EXPECT_EQ((*snapshot(kFrom, kFrom + 1000 * 5 * kMinute))["events"].size(), 1000u);
  schedule("s-1", every(5), kFrom);
  EXPECT_EQ(snapshot(kFrom, kFrom + 1001 * 5 * kMinute).error(),
            "Calendar has more than 1000 occurrences; choose a shorter period");
}

TEST_F(Calendar, TooManyStoredRecordsRefuseTheWholeSnapshot) {
  // Without a next slot none of these adds an event, so it is the number of stored schedules that
  // causes the refusal.
  for (int i = 0; i < 1001; ++i) schedule("s-" + std::to_string(i), every(60), std::nullopt);
  EXPECT_EQ(snapshot().error(), "the calendar has too many executions; choose a shorter period");
}

TEST_F(Calendar, TooManyTasksAndRunsTogetherRefuseTheSnapshot) {
  // Neither kind reaches 1,000 alone; together they do exactly, which is still accepted.
  for (int i = 0; i < 600; ++i) put(task("t-" + std::to_string(i), kFrom + 1, "s-1"));
  for (int i = 0; i < 400; ++i) put(run("r-" + std::to_string(i), kFrom + 1, kFrom + 2, RunPhase::completed));
  EXPECT_TRUE(snapshot());
  put(run("r-last", kFrom + 1, kFrom + 2, RunPhase::completed));
  EXPECT_EQ(snapshot().error(), "the calendar has too many executions; choose a shorter period");
}

TEST_F(Calendar, TheRevisionIsTheBlake3OfTheRecordsCompactText) {
  // A copy, because snapshot empties schedules_ and a reference would dangle.
  const auto s = schedule("s-1", every(60), kFrom);
  const auto doc = snapshot(kFrom, kFrom + kHour);
  ASSERT_TRUE(doc) << doc.error();
  const auto file = dir_.path() / "schedule.json";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // b3sum reads it. No newline is added, since it would change the hash.
  std::ofstream(file, std::ios::binary) << print_json(s.write_json());
  // Computes the digest with a separate program, so the test does not rely on the code it checks.
  // It needs b3sum on the PATH; without it no digest arrives and the read below fails.
  std::FILE* pipe = ::popen(("b3sum --no-names '" + file.string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char digest[65] = {};
  // A BLAKE3 digest is 32 bytes, or 64 hex digits; the newline after it stays unread.
  ASSERT_EQ(std::fread(digest, 1, 64, pipe), 64u);
  ::pclose(pipe);
  EXPECT_EQ((*doc)["events"][0]["source_revision"], std::string(digest, 64));
}

}  // namespace
}  // namespace qiv::ui
