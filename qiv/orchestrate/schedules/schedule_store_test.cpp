/*
 * Drives the guarded schedule transactions against a real store in a temporary directory, with a
 * fixed time passed in wherever a transaction needs one. Tests build a record with daily(), insert
 * it with created(), and go on from the returned copy, because its id and version are the ones the
 * store holds. Most then check two things: the result or exact refusal text of a call, and the
 * record read back through stored(). Together they pin the version rule: a successful change
 * raises it by one, and a refused one leaves the record as it was.
 */
#include "qiv/orchestrate/schedules/schedule_store.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

// One hour before the 10:00 UTC run that daily() asks for, so its next run falls at kStoreNow +
// 3'600'000. Moving this value breaks the expected next runs below, the Madrid case among them.
constexpr std::uint64_t kStoreNow = 1791190800000;  // Mon 2026-10-05T09:00Z
constexpr std::string_view kProject = "p-1";

// GoogleTest builds a new fixture for each test, so each starts with its own directory and an
// empty store and can use the same fixed ids again. `store_` is declared after `tmp_` and is
// therefore released before the directory object is destroyed.
class ScheduleStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "store");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // `store_`.
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  ScheduleRecord daily(std::string id = "s-00000001") {
    When when;
    when.at = "10:00";
    when.tz = "UTC";
    auto schedule = ScheduleRecord::create(std::string(kProject), "writer", {}, when, kStoreNow);
    // Replaces the id that create() gave, so tests can name records and provoke a taken id on
    // purpose.
    schedule.id = std::move(id);
    schedule.task.objective = "write";
    return schedule;
  }

  // Returns the record as stored, not the argument: when the id was taken, only the returned copy
  // carries the newly drawn one.
  ScheduleRecord created(ScheduleRecord schedule) {
    auto stored = store_create_schedule_tx(*store_, kProject, std::move(schedule));
    EXPECT_TRUE(stored) << stored.error().message;
    return *stored;
  }

  // The outer dereference expects the read itself to succeed; an empty result then means that the
  // store holds no such schedule. Reads that should fail call find_schedule_record directly.
  std::optional<ScheduleRecord> stored(std::string_view id) { return *find_schedule_record(*store_, kProject, id); }

  // Handed to pause, resume and edit, which give it back for an absent id; PauseAndResume compares
  // the message.
  const OrchError not_found_ = orch_refusal("no schedule `x`; nothing is scheduled");
  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(ScheduleStore, CreationInsertsAndATakenIdDrawsANewOne) {
  auto first = created(daily());
  EXPECT_EQ(first.id, "s-00000001");
  auto second = created(daily());
  EXPECT_NE(second.id, "s-00000001");
  // A drawn id has the same length as the fixed ones: `s-` and eight characters.
  EXPECT_EQ(second.id.size(), 10u);
  EXPECT_EQ(stored(first.id)->version, 0u);
  EXPECT_TRUE(stored(second.id));
  // Another project's id is taken too, and left alone.
  auto other = store_create_schedule_tx(*store_, "p-2", daily());
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, "s-00000001");
  // Reading the other project's record is an error and not an empty result, so a foreign id can be
  // told from an absent one.
  EXPECT_EQ(find_schedule_record(*store_, kProject, other->id).error().message,
            "io: record belongs to another project");
}

TEST_F(ScheduleStore, SavingUpdatesOnlyTheVersionItRead) {
  auto schedule = created(daily());
  // Only the local copy changes here and it keeps version 0. The save moves the store to version
  // 1, which is what makes a second save of this same copy stale.
  schedule.runs = 3;
  auto saved = store_update_schedule_tx(*store_, kProject, schedule);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->version, 1u);
  EXPECT_EQ(stored(schedule.id)->runs, 3u);
  // The copy read before that save is stale now.
  EXPECT_EQ(store_update_schedule_tx(*store_, kProject, schedule).error().message,
            "the schedule changed; reload before saving");
  // Starts from the saved copy, whose version 1 is current, so the refusal can come only from the
  // changed target.
  auto targeted = *saved;
  targeted.target = "a-1";
  EXPECT_EQ(store_update_schedule_tx(*store_, kProject, targeted).error().message,
            "the schedule changed; reload before saving");
}

// The dispatcher reads a schedule, a stop commits, then the dispatcher saves
// the copy it read: the stopped schedule must stay stopped.
TEST_F(ScheduleStore, ASaveAfterAStopDoesNotBringTheScheduleBack) {
  auto read_by_pass = created(daily());
  ASSERT_TRUE(*store_remove_schedule_tx(*store_, kProject, read_by_pass.id));
  // Moves the next run in the local copy alone, as a dispatcher pass would before it saves.
  read_by_pass.advance_next(*read_by_pass.next_ms, kStoreNow);
  auto saved = store_update_schedule_tx(*store_, kProject, read_by_pass);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, OrchErrorKind::NotAllowed);
  EXPECT_EQ(saved.error().message, "the schedule is unavailable");
  EXPECT_FALSE(stored(read_by_pass.id));
}

TEST_F(ScheduleStore, VersionLimit) {
  auto schedule = daily();
  // Creation keeps the version it is given, which lets the test start at the limit. A further
  // raise would wrap to 0 and make old copies look current, so each changing call must refuse.
  schedule.version = std::numeric_limits<std::uint64_t>::max();
  schedule = created(schedule);
  const char* limit = "the schedule version limit was reached";
  EXPECT_EQ(store_update_schedule_tx(*store_, kProject, schedule).error().message, limit);
  EXPECT_EQ(store_pause_schedule_tx(*store_, kProject, schedule.id, not_found_).error().message, limit);
  EXPECT_EQ(store_resume_schedule_tx(*store_, kProject, schedule.id, not_found_, kStoreNow).error().message, limit);
  // The change is empty, and the limit still applies: an edit that alters no member needs a new
  // version too.
  EXPECT_EQ(store_edit_schedule_tx(*store_, kProject, schedule.id, not_found_, {}, kStoreNow).error().message, limit);
  EXPECT_EQ(stored(schedule.id)->version, std::numeric_limits<std::uint64_t>::max());
  // One below the limit leaves room for exactly one more save, so the limit itself is a version
  // that can be stored.
  schedule.version = std::numeric_limits<std::uint64_t>::max() - 1;
  schedule.id = "s-00000002";
  schedule = created(schedule);
  EXPECT_EQ(store_update_schedule_tx(*store_, kProject, schedule)->version, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ScheduleStore, PauseAndResume) {
  auto schedule = daily();
  // A start that is still pending, with its failures, so the test can tell what a pause clears
  // from what it keeps.
  schedule.admission_slot_ms = 5;
  schedule.admission_error = "full";
  schedule.admission_failures = 2;
  schedule.failures = 3;
  schedule = created(schedule);
  auto paused = *store_pause_schedule_tx(*store_, kProject, schedule.id, not_found_);
  EXPECT_TRUE(paused.paused);
  // Pausing drops the next run and the pending slot but keeps the error text and failure counts;
  // those are cleared by the resume below.
  EXPECT_FALSE(paused.next_ms);
  EXPECT_FALSE(paused.admission_slot_ms);
  EXPECT_EQ(paused.admission_error, "full");
  EXPECT_EQ(paused.failures, 3u);
  EXPECT_EQ(paused.version, 1u);
  auto resumed = *store_resume_schedule_tx(*store_, kProject, schedule.id, not_found_, kStoreNow);
  EXPECT_FALSE(resumed.paused);
  // From 09:00 to 10:00 UTC is one hour, 3'600'000 ms.
  EXPECT_EQ(resumed.next_ms, kStoreNow + 3'600'000);
  EXPECT_EQ(resumed.failures, 0u);
  EXPECT_EQ(resumed.admission_failures, 0u);
  EXPECT_FALSE(resumed.admission_error);
  EXPECT_EQ(resumed.version, 2u);
  EXPECT_EQ(stored(schedule.id)->write_json(), resumed.write_json());

  // A slot whose start is still pending is what a resume runs next.
  auto pending = daily("s-00000003");
  // 42 lies far before kStoreNow, yet the resume returns it as the next run instead of working out
  // 10:00 today.
  pending.admission_slot_ms = 42;
  pending = created(pending);
  EXPECT_EQ(store_resume_schedule_tx(*store_, kProject, pending.id, not_found_, kStoreNow)->next_ms, 42u);

  auto past = daily("s-00000004");
  past.when.date = "2020-01-01";
  past.when.once = true;
  // The refusal quotes `says`, so the text is set by hand to agree with the changed date.
  past.says = "once on 1 Jan 2020 at 10:00";
  past = created(past);
  EXPECT_EQ(store_resume_schedule_tx(*store_, kProject, past.id, not_found_, kStoreNow).error().message,
            "once on 1 Jan 2020 at 10:00 has passed; change its time to run it again");
  EXPECT_EQ(store_pause_schedule_tx(*store_, kProject, "s-absent00", not_found_).error().message, not_found_.message);
}

TEST_F(ScheduleStore, AutomationSchedulesChangeOnlyThroughTheirAutomation) {
  // A set `target` ties the schedule to an automation. The version still being 0 at the end shows
  // that none of the four refused calls wrote anything.
  auto schedule = daily();
  schedule.target = "a-1";
  schedule = created(schedule);
  const char* edit = "edit this schedule through its automation";
  EXPECT_EQ(store_pause_schedule_tx(*store_, kProject, schedule.id, not_found_).error().message, edit);
  EXPECT_EQ(store_resume_schedule_tx(*store_, kProject, schedule.id, not_found_, kStoreNow).error().message, edit);
  EXPECT_EQ(store_edit_schedule_tx(*store_, kProject, schedule.id, not_found_, {}, kStoreNow).error().message, edit);
  EXPECT_EQ(store_remove_schedule_tx(*store_, kProject, schedule.id).error().message,
            "stop this schedule through its automation");
  EXPECT_EQ(stored(schedule.id)->version, 0u);
}

TEST_F(ScheduleStore, Edits) {
  auto schedule = created(daily());
  ScheduleChange change;
  // Blank text is trimmed to nothing and refused. The accepted edit below ends at version 1, so
  // this refusal did not use up a version.
  change.objective = "  ";
  EXPECT_EQ(store_edit_schedule_tx(*store_, kProject, schedule.id, not_found_, change, kStoreNow).error().message,
            "a task needs an objective");
  change.objective = " review ";
  change.context = " notes ";
  // Above the cap of 5, and stored as 5 without an error.
  change.retries = 9;
  change.if_missed = IfMissed::skip;
  change.overlap = true;
  When every;
  every.every_minutes = 30;
  change.when = every;
  auto edited = *store_edit_schedule_tx(*store_, kProject, schedule.id, not_found_, change, kStoreNow);
  EXPECT_EQ(edited.task.objective, "review");
  EXPECT_EQ(edited.task.context, "notes");
  EXPECT_EQ(edited.retries, 5u);
  EXPECT_EQ(edited.if_missed, IfMissed::skip);
  EXPECT_TRUE(edited.overlap);
  EXPECT_EQ(edited.says, "every 30 minutes");
  // Thirty minutes are 1'800'000 ms, counted from the time of the edit.
  EXPECT_EQ(edited.next_ms, kStoreNow + 1'800'000);
  EXPECT_EQ(edited.version, 1u);

  // A timing without a zone keeps the schedule's own.
  When at;
  at.at = "11:00";
  ScheduleChange zoned;
  zoned.when = at;
  auto madrid = daily("s-00000005");
  madrid.when.tz = "Europe/Madrid";
  madrid = created(madrid);
  auto rezoned = *store_edit_schedule_tx(*store_, kProject, madrid.id, not_found_, zoned, kStoreNow);
  EXPECT_EQ(rezoned.when.tz, "Europe/Madrid");
  EXPECT_EQ(rezoned.next_ms, kStoreNow + 86'400'000);  // 11:00 in Madrid is now, 09:00Z: tomorrow

  When past;
  past.at = "09:00";
  past.date = "2020-01-01";
  past.once = true;
  ScheduleChange late;
  late.when = past;
  EXPECT_EQ(store_edit_schedule_tx(*store_, kProject, schedule.id, not_found_, late, kStoreNow).error().message,
            "once on 1 Jan 2020 at 09:00 has passed; give a time still to come");
}

TEST_F(ScheduleStore, FinishedRemovalComparesFirst) {
  auto schedule = created(daily());
  // The stored record has version 0 and no target. Each refusal differs in one of the two, so both
  // are compared; only the third call matches and deletes.
  EXPECT_EQ(store_remove_finished_schedule_tx(*store_, kProject, schedule.id, std::nullopt, 1).error().message,
            "the schedule changed before cleanup");
  EXPECT_EQ(store_remove_finished_schedule_tx(*store_, kProject, schedule.id, "a-1", 0).error().message,
            "the schedule changed before cleanup");
  EXPECT_TRUE(store_remove_finished_schedule_tx(*store_, kProject, schedule.id, std::nullopt, 0));
  // Finished removal reports a missing record as an error, while store_remove_schedule_tx at the
  // end returns an empty result for it.
  EXPECT_EQ(store_remove_finished_schedule_tx(*store_, kProject, schedule.id, std::nullopt, 0).error().message,
            "the schedule is unavailable");
  EXPECT_EQ(reload_admitted_schedule(*store_, kProject, schedule).error().message,
            "the schedule was removed after admission");
  EXPECT_FALSE(*store_remove_schedule_tx(*store_, kProject, schedule.id));
}

TEST_F(ScheduleStore, ManualReceipts) {
  // Written straight through a guarded transaction, because the schedule store declares only the
  // lookup of receipts.
  ScheduleRunReceipt receipt{"s-00000001", "req", "t-1", ScheduleExecutionKind::task, 7};
  auto put = store::store_guarded_txn(*store_, kProject, [&](store::StoreTxn& tx) {
    return store_record(tx, kScheduleRunReceiptKind, "sr-1", receipt, true);
  });
  ASSERT_TRUE(put);
  EXPECT_EQ((*store_find_schedule_manual_receipt_tx(*store_, kProject, "sr-1", "s-00000001", "req"))->execution,
            "t-1");
  EXPECT_FALSE(*store_find_schedule_manual_receipt_tx(*store_, kProject, "sr-2", "s-00000001", "req"));
  // The key exists but belongs to another request. Refusing keeps a reused key from returning the
  // run of a different request as its own.
  EXPECT_EQ(store_find_schedule_manual_receipt_tx(*store_, kProject, "sr-1", "s-00000001", "other").error().message,
            "the manual trigger key names another execution");
}

}  // namespace
}  // namespace qiv::orchestrate
