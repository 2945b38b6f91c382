// Checks of stored schedules against automation revisions and executions.
#include "qiv/orchestrate/work/schedule_checks.hpp"

#include <gtest/gtest.h>

#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

// Each test starts on a fresh store in its own temporary directory, holding schedule s1 of project
// p1. No target is set on it, so it is unbound until a test stores a changed copy.
class ScheduleChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(dir_ / "store");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = std::move(*opened);
    schedule_.id = "s1";
    schedule_.project = "p1";
    schedule_.agent = "writer";
    schedule_.task.objective = "report";
    schedule_.when.at = "09:00";
    schedule_.created_ms = 5;
    put(schedule_);
  }

  void put(const ScheduleRecord& s, std::string_view project = "p1") {
    // The scope passed here decides which project owns the row. The record's own project field is
    // written as it stands, so the two can differ.
    auto done = store::store_guarded_txn(*store_, project, [&](store::StoreTxn& tx) {
      return store::store_tx_record_upsert(tx, kScheduleKind, s.id, s.write_json());
    });
    // ASSERT_TRUE returns from this helper only, so a calling test runs on after a failed write.
    ASSERT_TRUE(done) << done.error().full_text();
  }

  // The refusal or error text of the activation check, "" when it passes.
  std::string check(std::optional<SourceSchedule> source, std::string_view automation = "au-1") {
    // The transaction is always scoped to p1, whatever schedule the source names.
    auto r = store::store_guarded_txn(
        *store_, "p1", [&](store::StoreTxn& tx) { return schedule_record_load_checked(tx, automation, source); });
    return r ? "" : r.error().message;
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  ScheduleRecord schedule_;
};

TEST_F(ScheduleChecks, UnboundScheduleMustKeepItsDigest) {
  const std::string digest = schedule_definition_digest(schedule_);
  EXPECT_EQ(check(std::nullopt), "");
  EXPECT_EQ(check(SourceSchedule{"s1", digest}), "");

  // These three fields lie outside the digest: the one taken before the edits must still match
  // below.
  ScheduleRecord counted = schedule_;
  counted.runs = 4;
  counted.says = "daily at nine";
  counted.next_ms = 99;
  put(counted);
  EXPECT_EQ(check(SourceSchedule{"s1", digest}), "");

  // Built on the copy that just passed, so paused is the one difference that can cause the
  // refusal.
  ScheduleRecord paused = counted;
  paused.paused = true;
  put(paused);
  EXPECT_EQ(check(SourceSchedule{"s1", digest}), "the original schedule changed; review it before activation");
  EXPECT_EQ(check(SourceSchedule{"s9", digest}), "the original schedule is unavailable");
}

TEST_F(ScheduleChecks, BoundScheduleMustBeBoundToThisAutomation) {
  const std::string digest = schedule_definition_digest(schedule_);
  ScheduleRecord bound = schedule_;
  bound.target = "au-1";
  put(bound);
  // Once the target equals the automation, the digest is not compared: even this made-up one
  // passes.
  EXPECT_EQ(check(SourceSchedule{"s1", "v1:anything"}), "");
  // For au-2 the target is someone else's, and a digest taken while the schedule was unbound does
  // not help.
  EXPECT_EQ(check(SourceSchedule{"s1", digest}, "au-2"), "the original schedule changed; review it before activation");
}

TEST_F(ScheduleChecks, RowsThatCannotBeUsed) {
  ScheduleRecord other = schedule_;
  other.id = "s2";
  // The record still says p1, but its row is stored under p2, and the p1 transaction refuses it by
  // that scope.
  put(other, "p2");
  EXPECT_EQ(check(SourceSchedule{"s2", "v1:x"}), "io: record belongs to another project");

  auto bad = store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
    // The upsert takes any JSON, so an incomplete record fails only when it is read back and
    // decoded.
    return store::store_tx_record_upsert(tx, kScheduleKind, "s3", Json::parse(R"({"id":"s3"})"));
  });
  ASSERT_TRUE(bad);
  EXPECT_EQ(check(SourceSchedule{"s3", "v1:x"}), "missing field `project`");
}

TEST_F(ScheduleChecks, LoadForExecution) {
  auto load = [&](std::string_view id) {
    return store::store_guarded_txn(*store_, "p1",
                                    [&](store::StoreTxn& tx) { return schedule_load_for_execution(tx, id); });
  };
  const auto found = load("s1");
  ASSERT_TRUE(found) << found.error().full_text();
  EXPECT_TRUE(rec::equal(*found, schedule_));
  const auto missing = load("s9");
  ASSERT_FALSE(missing);
  // A schedule id with no row is a refusal, not a store error.
  EXPECT_EQ(missing.error().kind, OrchErrorKind::NotAllowed);
  EXPECT_EQ(missing.error().message, "the automation execution is unavailable");
}

}  // namespace
}  // namespace qiv::orchestrate
