/*
 * Checks task records on their way between JSON values and the store. The list tests need no store
 * and work on values with one key taken out. The fixture's tests each open a store in a temporary
 * directory, write good rows through the store's own calls and plant odd ones with raw SQL, then
 * read both back, mostly inside a guarded transaction of project p1.
 */
#include "qiv/orchestrate/records/stored_tasks.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;

TaskRecord task(std::string id, std::string objective = "Write") {
  TaskRecord t;
  t.id = std::move(id);
  t.project = "p1";
  t.owner = "writer";
  t.objective = std::move(objective);
  t.created_ms = 5;
  return t;
}

// Taking a key out of a good value makes the reading error predictable: it names exactly that key.
Json value_without(const TaskRecord& t, const char* key) {
  Json v = t.write_json();
  v.erase(key);
  return v;
}

TEST(TaskRecordLists, ReadInOrderOrFailWholeAtTheFirstDamagedValue) {
  const auto empty = read_task_records({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const std::vector<Json> good = {task("t1").write_json(), task("t2").write_json()};
  const auto both = read_task_records(good);
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].id, "t2");

  // The second value fails; the third, damaged otherwise, is never read.
  const std::vector<Json> damaged = {task("t1").write_json(), value_without(task("t2"), "owner"),
                                     value_without(task("t3"), "state")};
  const auto read = read_task_records(damaged);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "missing field `owner`");
}

// The damaged value comes first, so the good one after it must not turn the result into a shorter
// list; the message passes through unchanged and only the error kind is new.
TEST(TaskRecordLists, ForTheOrchestratorAFailureIsItsJsonError) {
  const std::vector<Json> values = {value_without(task("t1"), "state"), task("t2").write_json()};
  const auto read = read_task_records_for_orchestrator(values);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, OrchErrorKind::Json);
  EXPECT_EQ(read.error().message, "missing field `state`");
}

class StoredTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "store");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  // A failed ASSERT here leaves only this helper, not the test that called it. The scope is a
  // parameter of its own: a task whose `project` says p1 can still be filed under p2.
  void put(const TaskRecord& t, std::string_view scope = "p1") {
    auto stored = store::store_record_put(*store_, kTaskRecordKind, t.id, scope, t.write_json());
    ASSERT_TRUE(stored) << stored.error().message;
  }

  // Opens the store's database file directly, to see the text as it lies there and to plant rows
  // that `put`, which writes whole records, could not make.
  store::testing::RawDb raw() { return store::testing::RawDb(tmp_ / "store/meta.db"); }

  // Callers must name T, as in in_txn<TaskRecord>(...): a lambda is not a std::function, so T
  // cannot be deduced from it.
  template <typename T>
  std::expected<T, OrchError> in_txn(std::string_view project,
                                     const std::function<std::expected<T, OrchError>(store::StoreTxn&)>& body) {
    return store::store_guarded_txn(*store_, project, body);
  }

  // Declared before store_, so that it is destroyed after it: the fixture lets go of the store
  // before the directory.
  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
};

// The second put must replace the first row: one row is left, and it holds the new objective.
TEST_F(StoredTasks, TheRowHoldsTheCompactTextInMemberOrder) {
  TaskRecord t = task("t1");
  put(t);
  t.objective = "Write again";
  put(t);
  const auto rows = raw().rows("SELECT scope, json FROM records WHERE kind='orch_task'");
  ASSERT_EQ(rows.size(), 1u);
  // A raw row comes back as its columns joined by "|", here the scope and then the JSON text.
  EXPECT_EQ(rows[0], "p1|" + print_json(t.write_json()));
  EXPECT_TRUE(rows[0].starts_with(R"(p1|{"id":"t1","project":"p1","owner":"writer","objective":"Write again",)"));
}

TEST_F(StoredTasks, AnIdGivenTwiceInTheStoredTextReadsWithTheSecond) {
  std::string text = print_json(task("t1").write_json());
  // Position 1 is just after the opening brace, so the text becomes {"id":"t0","id":"t1",... and
  // the true id is the later of the two.
  text.insert(1, R"("id":"t0",)");
  // The text goes into the SQL literal as it is, so it must not contain a single quote.
  raw().exec("INSERT INTO records(kind,id,scope,updated_at,json) VALUES('orch_task','t1','p1','2025-01-01','" + text +
             "')");
  const auto value = store::store_record_get(*store_, kTaskRecordKind, "t1");
  ASSERT_TRUE(value && *value);
  const auto read = TaskRecord::read_json(**value);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->id, "t1");
}

TEST_F(StoredTasks, ListedInsideAGuardedTransaction) {
  put(task("t1"));
  put(task("t2"));
  // A row of another scope is left out of the list without an error, unlike a load of it by id.
  put(task("t3"), "p2");
  const auto tasks = in_txn<std::vector<TaskRecord>>("p1", [](store::StoreTxn& tx) -> std::expected<std::vector<TaskRecord>, OrchError> {
    auto values = store::store_tx_record_list_scope(tx, kTaskRecordKind);
    if (!values) return std::unexpected(orch_store_error(std::move(values).error()));
    return read_task_records_for_orchestrator(*values);
  });
  ASSERT_TRUE(tasks) << tasks.error().message;
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].id, "t1");
  EXPECT_EQ((*tasks)[1].id, "t2");
}

TEST_F(StoredTasks, LoadOneInsideATransaction) {
  put(task("t1"));
  put(task("t2"), "p2");
  // This row reads as JSON and has an id, but lacks the next required field, so the load fails on
  // `project`.
  raw().exec(R"(INSERT INTO records(kind,id,scope,updated_at,json) VALUES('orch_task','t3','p1','2025-01-01','{"id":"t3"}'))");

  struct Case {
    const char* id;
    std::optional<OrchErrorKind> kind;
    std::string message;
  };
  const Case cases[] = {
      {"t1", std::nullopt, ""},
      {"t9", OrchErrorKind::UnknownTask, "no task `t9`"},
      {"t2", OrchErrorKind::Store, "io: record belongs to another project"},
      {"t3", OrchErrorKind::Json, "missing field `project`"},
  };
  for (const auto& c : cases) {
    const auto loaded = in_txn<TaskRecord>(
        "p1", [&](store::StoreTxn& tx) { return task_record_load_in_transaction(tx, c.id); });
    // No kind means the load must succeed; only t1 is such a case, hence the fixed record to
    // compare with.
    if (!c.kind) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_TRUE(rec::equal(*loaded, task("t1")));
      continue;
    }
    ASSERT_FALSE(loaded) << c.id;
    EXPECT_EQ(loaded.error().kind, *c.kind) << c.id;
    EXPECT_EQ(loaded.error().message, c.message) << c.id;
  }
}

}  // namespace
}  // namespace qiv::orchestrate
