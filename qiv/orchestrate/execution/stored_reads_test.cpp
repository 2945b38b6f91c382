// Task and schedule records read inside guarded transactions.
#include "qiv/orchestrate/execution/stored_reads.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::task_of;

class StoredReads : public testing::OrchFixture {
 protected:
  // Asks the store's own connection, so a transaction that a refused read left open would show.
  bool in_transaction() {
    return store::testing::connection_in_transaction(*store_);
  }

  void put(std::string_view kind, std::string_view id, std::string_view scope, const Json& value) {
    ASSERT_TRUE(store::store_record_put(*store_, kind, id, scope, value));
  }

  // The interval of 15 and the version 3 are the values the tests look for after reading back.
  static ScheduleRecord schedule_of(std::string id) {
    ScheduleRecord schedule;
    schedule.id = std::move(id);
    schedule.project = "p1";
    schedule.agent = "a";
    schedule.when.every_minutes = 15;
    schedule.version = 3;
    return schedule;
  }
};

TEST_F(StoredReads, ATaskIsReadAsStoredOrRefused) {
  auto task = task_of("t-1", "a", TaskState::running);
  put(kTaskRecordKind, "t-1", "p1", task.write_json());
  // Here the record and the row both name p2, so the read for p1 must refuse it although the id
  // exists.
  auto other = task_of("t-2", "b");
  other.project = "p2";
  put(kTaskRecordKind, "t-2", "p2", other.write_json());
  put(kTaskRecordKind, "t-3", "p1", Json{{"id", "t-3"}});  // lacks what a task requires

  auto loaded = load_task_record(*store_, "p1", "t-1");
  ASSERT_TRUE(loaded) << loaded.error().full_text();
  EXPECT_EQ(loaded->write_json(), task.write_json());

  struct Case {
    std::string id;
    OrchErrorKind kind;
    std::string text;  // the start of the error's text
  };
  const Case cases[] = {
      {"t-x", OrchErrorKind::UnknownTask, "no task `t-x`"},
      {"t-2", OrchErrorKind::Store, "record belongs to another project"},
      {"t-3", OrchErrorKind::Json, ""},
  };
  for (const auto& c : cases) {
    auto refused = load_task_record(*store_, "p1", c.id);
    ASSERT_FALSE(refused) << c.id;
    EXPECT_EQ(refused.error().kind, c.kind) << c.id;
    // The text may stand anywhere in the message, and the empty one of t-3 matches any message, so
    // that case rests on the kind alone.
    EXPECT_TRUE(refused.error().full_text().find(c.text) != std::string::npos) << refused.error().full_text();
    // Checked after each refusal, because the error path has to end its transaction too.
    EXPECT_FALSE(in_transaction()) << c.id;
  }
}

TEST_F(StoredReads, AMissingScheduleIsNoneOnLookUpAndAnErrorAfterAdmission) {
  auto schedule = schedule_of("s-1");
  put(kScheduleKind, "s-1", "p1", schedule.write_json());

  auto found = find_schedule_record(*store_, "p1", "s-1");
  ASSERT_TRUE(found) << found.error().full_text();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, 3u);
  EXPECT_EQ((*found)->when.every_minutes, 15u);

  auto missing = find_schedule_record(*store_, "p1", "s-2");
  // The outer value says the read worked, the inner one that no schedule was found; absence is no
  // error on look-up.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(in_transaction());

  auto admitted = schedule;
  admitted.version = 1;  // the caller's copy is older than the stored one
  auto reloaded = reload_admitted_schedule(*store_, "p1", admitted);
  ASSERT_TRUE(reloaded);
  // Version 3 and not 1 shows that the answer comes from the store; the admitted copy only says
  // which schedule to read.
  EXPECT_EQ(reloaded->version, 3u);

  exec("DELETE FROM records WHERE kind = 'orch_schedule'");
  // The same absence is an error here, since an admitted schedule was there before.
  auto removed = reload_admitted_schedule(*store_, "p1", admitted);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, OrchErrorKind::NotAllowed);
  EXPECT_EQ(removed.error().message, "the schedule was removed after admission");

  // The value still names p1 and only the row's scope is p2, so it is the scope that decides whose
  // record this is.
  put(kScheduleKind, "s-1", "p2", schedule.write_json());  // now another project's
  auto foreign = find_schedule_record(*store_, "p1", "s-1");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, OrchErrorKind::Store);
}

}  // namespace
}  // namespace qiv::orchestrate
