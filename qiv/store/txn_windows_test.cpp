/*
 * Runs the store's record and event queries inside real transactions and checks which rows come
 * back and in what order. SetUp opens a fresh store under a temporary root; the tests fill it with
 * put() or store_event_append, then pass a query as a lambda to run(), which executes it through
 * store_guarded_txn for project p1. Rows written under p2 are there to show that they stay out.
 * The index tests also open root/meta.db with a raw connection, to read query plans and to write
 * rows the way a foreign writer would.
 */
#include "qiv/store/txn_windows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using qiv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A query body as run() takes it. A lambda converts to it where T is already fixed, as in ids()
// and error_of(); a direct call of run() with a lambda must name T, since T cannot be deduced from
// a lambda.
template <typename T>
using WindowsBody = std::function<std::expected<T, StoreError>(StoreTxn&)>;

class TxnWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(tmp_ / "root");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  // The scope is the project the row belongs to. A failed ASSERT here leaves only this helper, so
  // the test goes on with the row missing.
  void put(const std::string& id, Json value, const std::string& kind = "item", const std::string& scope = "p1") {
    ASSERT_TRUE(store_record_put(*store_, kind, id, scope, value));
  }

  template <typename T>
  std::expected<T, StoreError> run(const WindowsBody<T>& body, std::string_view project = "p1") {
    return store_guarded_txn(*store_, project, body);
  }

  // The ids of the rows a query of p1 returns.
  std::vector<std::string> ids(const WindowsBody<std::vector<Json>>& body) {
    auto rows = run(body);
    // A failed query is recorded as a test failure and yields an empty list, so the caller's
    // comparison still runs. The message is streamed only on failure, when error() holds a value.
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    if (rows)
      for (const auto& row : *rows) out.push_back(row.at("id").get<std::string>());
    return out;
  }

  // A query that succeeds gives "(ok)", so a missing error shows up as a plain text mismatch.
  std::string error_of(const WindowsBody<std::vector<Json>>& body) {
    auto rows = run(body);
    return rows ? "(ok)" : rows.error().message;
  }

  // Members are destroyed in reverse order, so store_ drops its hold on the store before tmp_
  // goes.
  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

// Pads to four digits, 7 becoming "0007". n must lie in 0 to 9999: a fifth character would make
// the unsigned subtraction wrap round.
std::string padded(int n) {
  std::string text = std::to_string(n);
  return std::string(4 - text.size(), '0') + text;
}

TEST_F(TxnWindowsTest, EveryQueryCapsItsRows) {
  // 1005 rows is just above the largest cap expected below, 1001, so a query without a cap would
  // return too many. Each row suits all four queries: it has the wanted state, starts at 1 within
  // 0 to 10, and has no end.
  for (int i = 0; i < 1005; ++i) put("r" + padded(i), Json{{"id", "r" + padded(i)}, {"state", "due"}, {"start", 1}});
  const std::vector<std::string> all_values = {"due"};
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::size_t window_rows;
    std::size_t page_rows;
  };
  // A limit of 0 is raised to 1, 5 is kept, and 5000 is cut to 1001 by three of the queries and to
  // 100 by store_tx_records_page.
  for (const auto& c : std::vector<Case>{{"zero", 0, 1, 1}, {"five", 5, 5, 5}, {"large", 5000, 1001, 100}}) {
    auto count = [&](const WindowsBody<std::vector<Json>>& body) { return ids(body).size(); };
    EXPECT_EQ(count([&](StoreTxn& tx) {
                return store_tx_records_overlapping(tx, "item", "start", "end", 0, 10, std::nullopt, c.limit);
              }),
              c.window_rows)
        << c.name;
    // The rows hold no "n" field, which counts as due, so they all qualify even at the bound 0.
    EXPECT_EQ(count([&](StoreTxn& tx) { return store_tx_records_due(tx, "item", "state", "due", "n", 0, c.limit); }),
              c.window_rows)
        << c.name;
    EXPECT_EQ(count([&](StoreTxn& tx) {
                return store_tx_records_page_desc(tx, "item", "start", std::nullopt, c.limit, std::nullopt);
              }),
              c.window_rows)
        << c.name;
    EXPECT_EQ(count([&](StoreTxn& tx) {
                return store_tx_records_page(tx, "item", "state", all_values, std::nullopt, c.limit);
              }),
              c.page_rows)
        << c.name;
  }
}

TEST_F(TxnWindowsTest, OverlappingKeepsToTheHalfOpenPeriodAndTheProject) {
  // The window is 10 up to but not including 20. This row ends exactly at 10 and is out, as is the
  // one starting at 20; a row without an end runs on, while one without a start never matches.
  put("ends-at-from", Json{{"id", "ends-at-from"}, {"start", 1}, {"end", 10}});
  put("open-ended", Json{{"id", "open-ended"}, {"start", 2}});
  put("inside", Json{{"id", "inside"}, {"start", 12}, {"end", 14}, {"tag", "x"}});
  put("starts-at-to", Json{{"id", "starts-at-to"}, {"start", 20}});
  put("no-start", Json{{"id", "no-start"}, {"end", 15}});
  put("other", Json{{"id", "other"}, {"start", 12}}, "item", "p2");
  // A given name demands that the row has that field; nullopt demands nothing.
  auto window = [&](std::optional<std::string_view> required) {
    return ids([&](StoreTxn& tx) {
      return store_tx_records_overlapping(tx, "item", "start", "end", 10, 20, required, 50);
    });
  };
  // Starts 2 and 12 give this order; by id, "inside" would come first.
  EXPECT_THAT(window(std::nullopt), ElementsAre("open-ended", "inside"));
  EXPECT_THAT(window("tag"), ElementsAre("inside"));
  // Equal bounds hold no instant, and the query reports that as an error instead of returning no
  // rows.
  EXPECT_EQ(error_of([](StoreTxn& tx) {
              return store_tx_records_overlapping(tx, "item", "start", "end", 10, 10, std::nullopt, 5);
            }),
            "io: the record window is empty");
}

TEST_F(TxnWindowsTest, DueRecordsWithoutTheNumberComeFirst) {
  // The ids run against the expected order, so sorting by id would fail: "c" has no retry_ms and
  // leads, then "b" with 5 and "a" with 7. "later" at 50 lies past the bound of 10, and "done" is
  // in another state.
  put("b", Json{{"id", "b"}, {"state", "pending"}, {"retry_ms", 5}});
  put("a", Json{{"id", "a"}, {"state", "pending"}, {"retry_ms", 7}});
  put("c", Json{{"id", "c"}, {"state", "pending"}});
  put("later", Json{{"id", "later"}, {"state", "pending"}, {"retry_ms", 50}});
  put("done", Json{{"id", "done"}, {"state", "done"}});
  EXPECT_THAT(ids([](StoreTxn& tx) { return store_tx_records_due(tx, "item", "state", "pending", "retry_ms", 10, 100); }),
              ElementsAre("c", "b", "a"));
}

TEST_F(TxnWindowsTest, PagesMatchStringsOnlyAndStartAfterTheGivenId) {
  put("a", Json{{"id", "a"}, {"schedule", "s1"}});
  put("b", Json{{"id", "b"}, {"schedule", "s2"}});
  put("c", Json{{"id", "c"}, {"schedule", "s1"}});
  // Holds the number 1 while the wanted list has the string "1"; the two must not match.
  put("n", Json{{"id", "n"}, {"schedule", 1}});
  const std::vector<std::string> wanted = {"s1", "s2", "1"};
  EXPECT_THAT(ids([&](StoreTxn& tx) { return store_tx_records_page(tx, "item", "schedule", wanted, std::nullopt, 10); }),
              ElementsAre("a", "b", "c"));
  // The cursor is exclusive: "a" itself is not returned again.
  EXPECT_THAT(ids([&](StoreTxn& tx) { return store_tx_records_page(tx, "item", "schedule", wanted, "a", 10); }),
              ElementsAre("b", "c"));
  // An empty list of wanted values matches nothing; it does not mean that there is no restriction.
  EXPECT_THAT(ids([](StoreTxn& tx) { return store_tx_records_page(tx, "item", "schedule", {}, std::nullopt, 10); }),
              IsEmpty());
}

TEST_F(TxnWindowsTest, DescendingPagesFollowTheirCursorAndNoticeChanges) {
  put("a", Json{{"id", "a"}, {"updated_ms", 5}, {"automation", "x"}});
  put("b", Json{{"id", "b"}, {"updated_ms", 5}, {"automation", "x"}});
  put("c", Json{{"id", "c"}, {"updated_ms", 9}, {"automation", "y"}});
  put("d", Json{{"id", "d"}, {"automation", "x"}});
  // 5.0 ties with the integer 5 when sorting, so this row falls in among "a" and "b" by id, yet a
  // cursor naming it is refused further down.
  put("real", Json{{"id", "real"}, {"updated_ms", 5.0}});
  auto page = [&](std::optional<std::string> cursor, std::optional<RecordFilter> filter = std::nullopt) {
    return ids([&](StoreTxn& tx) {
      return store_tx_records_page_desc(tx, "item", "updated_ms", cursor, 10, filter);
    });
  };
  // Largest value first, the smaller id first on a tie, and the row without updated_ms last.
  EXPECT_THAT(page(std::nullopt), ElementsAre("c", "a", "b", "real", "d"));
  // A cursor is JSON text holding the sort value and the id of the last row seen. Spaces around it
  // are accepted.
  EXPECT_THAT(page(" [5,\"a\"] "), ElementsAre("b", "real", "d"));
  // The filter drops "real", which has no automation field, and keeps "b" and "d".
  EXPECT_THAT(page("[5,\"a\"]", RecordFilter{"automation", "x"}), ElementsAre("b", "d"));

  struct Case {
    const char* name;
    std::string cursor;
    std::optional<RecordFilter> filter;
    std::string error;
  };
  // These cursors are well formed but no longer describe a row of the list, so continuing could
  // skip or repeat rows. The record named must exist, hold that very integer in the sort field and
  // still pass the filter: "d" sorts last for want of the field, but [0,"d"] is refused all the
  // same.
  const std::vector<Case> cases = {
      {"deleted record", "[5,\"gone\"]", std::nullopt, "io: the list changed; refresh it"},
      {"another sort value", "[4,\"a\"]", std::nullopt, "io: the list changed; refresh it"},
      {"sort value held as a real", "[5,\"real\"]", std::nullopt, "io: the list changed; refresh it"},
      {"sort field missing", "[0,\"d\"]", std::nullopt, "io: the list changed; refresh it"},
      {"left the filter", "[9,\"c\"]", RecordFilter{"automation", "x"}, "io: the list changed; refresh it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&](StoreTxn& tx) {
                return store_tx_records_page_desc(tx, "item", "updated_ms", c.cursor, 10, c.filter);
              }),
              c.error)
        << c.name;
  }
  // Malformed cursors give a Json error, distinct from a changed list: text after the array, the
  // two parts swapped, a part missing, an object, and a negative sort value.
  for (const char* bad : {"[5,\"a\"] x", "[\"a\",5]", "[5]", "{}", "[-1,\"a\"]"}) {
    auto rows = run<std::vector<Json>>([&](StoreTxn& tx) {
      return store_tx_records_page_desc(tx, "item", "updated_ms", std::string(bad), 10, std::nullopt);
    });
    ASSERT_FALSE(rows) << bad;
    EXPECT_EQ(rows.error().kind, StoreErrorKind::Json) << bad;
  }
  // The cursor's record must be this project's.
  put("foreign", Json{{"id", "foreign"}, {"updated_ms", 5}}, "item", "p2");
  // The value 5 and the id both fit the stored row, so only its project can cause the refusal.
  EXPECT_EQ(error_of([](StoreTxn& tx) {
              return store_tx_records_page_desc(tx, "item", "updated_ms", "[5,\"foreign\"]", 10, std::nullopt);
            }),
            "io: record belongs to another project");
}

// The query reads the named index and sorts nothing itself.
void expect_plan_holds(const std::vector<std::string>& plan, const std::string& index) {
  // SQLite names the index it reads in the plan, and adds a "USE TEMP B-TREE" step when it has to
  // sort because the index does not supply the order. Both checks are needed: a plan can use the
  // index and still sort.
  EXPECT_THAT(plan, ::testing::Contains(::testing::HasSubstr("USING INDEX " + index))) << ::testing::PrintToString(plan);
  EXPECT_THAT(plan, ::testing::Not(::testing::Contains(::testing::HasSubstr("TEMP B-TREE"))))
      << ::testing::PrintToString(plan);
}

// The prefix is put straight before the text, so sql must be a single plain statement. SQLite then
// describes the plan without running the query.
void expect_plan_uses(testing::RawDb& raw, const std::string& sql, const std::string& index) {
  expect_plan_holds(raw.rows("EXPLAIN QUERY PLAN " + sql), index);
}

// A board's items: the group's records newest first (the largest update
// time, missing as 0, the smaller id on a tie), of this project and this
// board only, read from the group's index entries rather than the project's
// items.
TEST_F(TxnWindowsTest, AGroupComesFromItsIndexNewestFirst) {
  const std::string kind = kWorkItemsByBoard.kind;
  // T is named because a lambda is passed. On failure value_or supplies an empty list, so the loop
  // is skipped after the failure is recorded.
  auto group = [&](const std::string& board) {
    auto rows = run<std::vector<Json>>(
        [&](StoreTxn& tx) { return store_tx_records_of_group(tx, kWorkItemsByBoard, board); });
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> ids;
    for (const auto& row : rows.value_or(std::vector<Json>{})) ids.push_back(row.at("id").get<std::string>());
    return ids;
  };
  EXPECT_TRUE(group("b1").empty());
  put("w-none", Json{{"id", "w-none"}, {"board", "b1"}}, kind);
  put("w-b", Json{{"id", "w-b"}, {"board", "b1"}, {"updated_ms", 7}}, kind);
  put("w-a", Json{{"id", "w-a"}, {"board", "b1"}, {"updated_ms", 7}}, kind);
  put("w-old", Json{{"id", "w-old"}, {"board", "b1"}, {"updated_ms", 3}}, kind);
  // This row, the foreign one and the task all carry 99, above the group's own times, so one that
  // leaked in would head the list.
  put("w-other", Json{{"id", "w-other"}, {"board", "b2"}, {"updated_ms", 99}}, kind);
  put("w-foreign", Json{{"id", "w-foreign"}, {"board", "b1"}, {"updated_ms", 99}}, kind, "p2");
  put("t-1", Json{{"id", "t-1"}, {"board", "b1"}, {"updated_ms", 99}}, "task");
  // "w-a" and "w-b" tie at 7 and go by id although "w-b" was written first; "w-none" counts as 0
  // and comes last.
  EXPECT_EQ(group("b1"), (std::vector<std::string>{"w-a", "w-b", "w-old", "w-none"}));
  EXPECT_EQ(group("b2"), std::vector<std::string>{"w-other"});
  EXPECT_TRUE(group("b3").empty());

  // A second connection to the file the open store uses, so what it writes is seen by the next
  // transaction.
  testing::RawDb raw(tmp_ / "root/meta.db");
  expect_plan_uses(raw, group_records_sql(kWorkItemsByBoard), kWorkItemsByBoard.name);
  // A row that is not JSON is outside the index: writing it fails nothing.
  raw.exec("INSERT INTO records VALUES('" + kind + "','w-bad','p1','9','{')");
  // The four rows found before; the broken one has no board that could be read from it.
  EXPECT_EQ(group("b1").size(), 4u);
}

// A work item's submissions: the records of the kind whose nested field
// holds the value, this project's only, by id, read from the index's entries
// for that value rather than from every submission of the project.
TEST_F(TxnWindowsTest, RecordsOfAFieldValueComeFromTheirIndex) {
  const std::string kind = kSubmissionsByWork.kind;
  // Hides the fixture's ids() within this test and takes the wanted field value in place of a
  // query body.
  auto ids = [&](const std::string& work) {
    auto rows = run<std::vector<Json>>(
        [&](StoreTxn& tx) { return store_tx_records_indexed(tx, kSubmissionsByWork, work); });
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.at("id").get<std::string>());
    }
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids("w1"), Ids{});
  // Written before "s-a" so that the result shows order by id and not by insertion.
  put("s-b", Json{{"id", "s-b"}, {"receipt", {{"work", "w1"}}}}, kind);
  put("s-a", Json{{"id", "s-a"}, {"receipt", {{"work", "w1"}}}}, kind);
  put("s-other", Json{{"id", "s-other"}, {"receipt", {{"work", "w2"}}}}, kind);
  // Has "work" at the top level instead of inside "receipt", so it must not be found.
  put("s-top", Json{{"id", "s-top"}, {"work", "w1"}}, kind);
  put("s-number", Json{{"id", "s-number"}, {"receipt", {{"work", 1}}}}, kind);
  put("s-foreign", Json{{"id", "s-foreign"}, {"receipt", {{"work", "w1"}}}}, kind, "p2");
  put("t-1", Json{{"id", "t-1"}, {"receipt", {{"work", "w1"}}}}, "task");
  EXPECT_EQ(ids("w1"), (Ids{"s-a", "s-b"}));
  EXPECT_EQ(ids("w2"), Ids{"s-other"});
  // The stored number 1 is not matched by the text "1".
  EXPECT_EQ(ids("1"), Ids{});

  testing::RawDb raw(tmp_ / "root/meta.db");
  // Only the plan of the schedule index is checked here; no rows are written for it.
  for (const FieldIndex* index : {&kSubmissionsByWork, &kTasksBySchedule}) {
    expect_plan_uses(raw, field_records_sql(*index), index->name);
  }
  // A row that is not JSON is outside the index: writing it fails nothing.
  raw.exec("INSERT INTO records VALUES('" + kind + "','s-bad','p1','9','{')");
  EXPECT_EQ(ids("w1"), (Ids{"s-a", "s-b"}));
}

// Records found by a stored key: the rows of one key, and apart from them the
// rows without a key (as another writer of `records` leaves them), both read
// from the index's entries. The index is over plain JSON, so a bare
// connection that knows none of this program's SQL functions still writes
// the rows.
TEST_F(TxnWindowsTest, KeyedRecordsAndThoseWithoutAKeyComeFromTheirIndexes) {
  const KeyedIndex& index = kBoardsByGoalKey;
  const std::string kind = index.by_key.kind;
  const std::string key = index.by_key.field;
  // The goals differ in case and spacing while the stored key is the same, so finding both rows
  // shows that the key is compared and not the goal.
  put("b-2", Json{{"id", "b-2"}, {"goal", "Ship It"}, {key, "ship it"}}, kind);
  put("b-1", Json{{"id", "b-1"}, {"goal", "ship  it"}, {key, "ship it"}}, kind);
  put("b-other", Json{{"id", "b-other"}, {"goal", "Other"}, {key, "other"}}, kind);
  put("b-foreign", Json{{"id", "b-foreign"}, {key, "ship it"}}, kind, "p2");
  put("b-none", Json{{"id", "b-none"}, {"goal", "Ship it"}}, kind);
  // A key stored as null counts as lacking, just like an absent one.
  put("b-null", Json{{"id", "b-null"}, {"goal", "x"}, {key, nullptr}}, kind);
  put("b-none-foreign", Json{{"id", "b-none-foreign"}}, kind, "p2");
  put("t-1", Json{{"id", "t-1"}, {key, "ship it"}}, "task");
  put("t-2", Json{{"id", "t-2"}}, "task");
  using Ids = std::vector<std::string>;
  const auto keyed = [&](const std::string& value) {
    return ids([&](StoreTxn& tx) { return store_tx_records_indexed(tx, index.by_key, value); });
  };
  const auto lacking = [&] { return ids([&](StoreTxn& tx) { return store_tx_records_lacking_key(tx, index); }); };
  EXPECT_EQ(keyed("ship it"), (Ids{"b-1", "b-2"}));
  // The value is compared as given: the query does not fold case, so callers must pass the key in
  // its stored form.
  EXPECT_EQ(keyed("Ship It"), Ids{});
  EXPECT_EQ(lacking(), (Ids{"b-none", "b-null"}));

  testing::RawDb raw(tmp_ / "root/meta.db");
  expect_plan_uses(raw, field_records_sql(index.by_key), index.by_key.name);
  // Rows with a key and rows without one are both read through the same index name, so changing
  // that index affects both queries.
  expect_plan_uses(raw, lacking_records_sql(index), index.by_key.name);
  // Valid JSON without the key, so it must appear among the lacking rows.
  raw.exec("INSERT INTO records VALUES('" + kind + "','b-raw','p1','9','{\"id\":\"b-raw\",\"goal\":\"raw\"}')");
  // Adding the key with plain SQL has to move "b-none" from the lacking rows to the keyed ones,
  // which shows that the index follows such updates.
  raw.exec("UPDATE records SET json=json_set(json,'$." + key + "','ship it') WHERE id='b-none'");
  // Not JSON, so it belongs to neither result.
  raw.exec("INSERT INTO records VALUES('" + kind + "','b-bad','p1','9','{')");
  EXPECT_EQ(keyed("ship it"), (Ids{"b-1", "b-2", "b-none"}));
  EXPECT_EQ(lacking(), (Ids{"b-null", "b-raw"}));
}

// A walk reads newest first and stops where its visit says; a walk of the
// whole scope needs an index without groups.
TEST_F(TxnWindowsTest, ANewestWalkOfTheScopeStopsWhereItsVisitSays) {
  const std::string kind = kWorkItemsByUpdate.kind;
  put("w-c", Json{{"id", "w-c"}, {"board", "b1"}, {"updated_ms", 5}}, kind);
  put("w-b", Json{{"id", "w-b"}, {"board", "b2"}, {"updated_ms", 9}}, kind);
  put("w-a", Json{{"id", "w-a"}, {"board", "b1"}, {"updated_ms", 9}}, kind);
  put("w-none", Json{{"id", "w-none"}, {"board", "b1"}}, kind);
  put("w-foreign", Json{{"id", "w-foreign"}, {"updated_ms", 99}}, kind, "p2");
  // Gathers ids on the side, since the walk hands rows to a callback; the empty vector returned
  // only satisfies run().
  auto walked = [&](std::size_t most) {
    std::vector<std::string> seen;
    auto done = run<std::vector<Json>>([&](StoreTxn& tx) -> std::expected<std::vector<Json>, StoreError> {
      QIV_TRY(store_tx_records_newest_walk(tx, kWorkItemsByUpdate, [&](const Json& row) {
        seen.push_back(row.at("id").get<std::string>());
        // The row is added before the test, so with most at 2 the second visit compares 2 < 2,
        // returns false and ends the walk with two ids.
        return seen.size() < most;
      }));
      return std::vector<Json>{};
    });
    EXPECT_TRUE(done) << done.error().message;
    return seen;
  };
  EXPECT_EQ(walked(99), (std::vector<std::string>{"w-a", "w-b", "w-c", "w-none"}));
  EXPECT_EQ(walked(2), (std::vector<std::string>{"w-a", "w-b"}));
  // An index grouped by board orders rows within each board, not across the scope, so the walk
  // refuses it as invalid input.
  auto grouped = run<std::vector<Json>>([&](StoreTxn& tx) -> std::expected<std::vector<Json>, StoreError> {
    QIV_TRY(store_tx_records_newest_walk(tx, kWorkItemsByBoard, [](const Json&) { return true; }));
    return std::vector<Json>{};
  });
  ASSERT_FALSE(grouped);
  EXPECT_EQ(grouped.error().kind, StoreErrorKind::InvalidInput);
  testing::RawDb raw(tmp_ / "root/meta.db");
  expect_plan_uses(raw, group_records_sql(kWorkItemsByUpdate), kWorkItemsByUpdate.name);
  expect_plan_uses(raw, group_records_sql(kBoardsByCreation), kBoardsByCreation.name);
}

// A board's column in rank order, from the top or from below a record: the
// greater id first on equal ranks, other columns and boards left out.
TEST_F(TxnWindowsTest, AColumnIsWalkedInRankOrderFromAnyPlace) {
  const std::string kind = kWorkItemsByColumn.kind;
  // The ranks cover a negative, a fraction, zero and a tie at 1, to show numeric order.
  for (const auto& [id, rank] : std::vector<std::pair<std::string, double>>{
           {"w-low", -0.5}, {"w-x", 1}, {"w-y", 1}, {"w-top", 2.5}, {"w-zero", 0}})
    put(id, Json{{"id", id}, {"board", "b1"}, {"state", "todo"}, {"rank", rank}}, kind);
  put("w-none", Json{{"id", "w-none"}, {"board", "b1"}, {"state", "todo"}}, kind);
  // Rank 1.5 would fall between "w-top" and "w-y", so a row from another column or board would be
  // easy to see.
  put("w-done", Json{{"id", "w-done"}, {"board", "b1"}, {"state", "done"}, {"rank", 1.5}}, kind);
  put("w-other", Json{{"id", "w-other"}, {"board", "b2"}, {"state", "todo"}, {"rank", 1.5}}, kind);
  // A place is a rank together with an id, because the rank alone cannot tell tied rows apart;
  // nullopt starts at the top.
  auto walked = [&](std::optional<OrderedAt> below) {
    std::vector<std::string> seen;
    auto done = run<std::vector<Json>>([&](StoreTxn& tx) -> std::expected<std::vector<Json>, StoreError> {
      QIV_TRY(store_tx_records_ordered_walk(tx, kWorkItemsByColumn, "b1", "todo", below, [&](const Json& row) {
        seen.push_back(row.at("id").get<std::string>());
        return true;
      }));
      return std::vector<Json>{};
    });
    EXPECT_TRUE(done) << done.error().message;
    return seen;
  };
  using Ids = std::vector<std::string>;
  // "w-none" has no rank and counts as 0. It ties with "w-zero", whose id is greater and so comes
  // first, and both stand above "w-low" at -0.5.
  EXPECT_EQ(walked(std::nullopt), (Ids{"w-top", "w-y", "w-x", "w-zero", "w-none", "w-low"}));
  // The place itself is left out, but "w-x" with the same rank and a smaller id still follows.
  EXPECT_EQ(walked(OrderedAt{1, "w-y"}), (Ids{"w-x", "w-zero", "w-none", "w-low"}));
  EXPECT_EQ(walked(OrderedAt{1, "w-x"}), (Ids{"w-zero", "w-none", "w-low"}));
  EXPECT_EQ(walked(OrderedAt{-0.5, "w-low"}), Ids{});
  testing::RawDb raw(tmp_ / "root/meta.db");
  // Starting at the top and starting below a place are separate statements, so each plan is
  // checked.
  expect_plan_uses(raw, ordered_down_sql(kWorkItemsByColumn), kWorkItemsByColumn.name);
  expect_plan_uses(raw, ordered_below_sql(kWorkItemsByColumn), kWorkItemsByColumn.name);
}

// A store written before the board indexes gains them at its next opening,
// over the records it already holds.
TEST_F(TxnWindowsTest, AStoreWithoutTheBoardIndexesGainsThemAtOpening) {
  put("b-1", Json{{"id", "b-1"}, {"goal", "Ship It"}, {"created_ms", 4}}, kBoardsByCreation.kind);
  put("w-1", Json{{"id", "w-1"}, {"board", "b-1"}, {"state", "todo"}, {"rank", 3}, {"updated_ms", 8}},
      kWorkItemsByColumn.kind);
  const std::vector<std::string> added{kBoardsByCreation.name, kWorkItemsByUpdate.name, kWorkItemsByColumn.name};
  // Opens its own connection on each call, so it can run while store_ is empty.
  auto indexes = [&] {
    testing::RawDb raw(tmp_ / "root/meta.db");
    return raw.rows(
        "SELECT name FROM sqlite_master WHERE type='index' AND name IN ("
        "'records_boards_by_creation','records_work_by_update','records_work_by_column') ORDER BY name");
  };
  // Lets go of the store before its file is altered, so that the later store_open is a new
  // opening. The inner block likewise ends the raw connection's life before that.
  store_.reset();
  {
    testing::RawDb raw(tmp_ / "root/meta.db");
    for (const auto& name : added) raw.exec("DROP INDEX " + name);
  }
  // Confirms that the indexes are really gone; without this the check after reopening would prove
  // nothing.
  EXPECT_THAT(indexes(), IsEmpty());
  auto opened = store_open(tmp_ / "root");
  ASSERT_TRUE(opened) << opened.error().message;
  store_ = *opened;
  EXPECT_THAT(indexes(),
              ElementsAre("records_boards_by_creation", "records_work_by_column", "records_work_by_update"));
  // "b-1" was written before the indexes were dropped, so finding it shows that the rebuilt index
  // covers existing rows.
  EXPECT_EQ(ids([](StoreTxn& tx) -> std::expected<std::vector<Json>, StoreError> {
              std::vector<Json> rows;
              QIV_TRY(store_tx_records_newest_walk(tx, kBoardsByCreation, [&](const Json& row) {
                rows.push_back(row);
                return true;
              }));
              return rows;
            }),
            std::vector<std::string>{"b-1"});
  EXPECT_EQ(ids([](StoreTxn& tx) -> std::expected<std::vector<Json>, StoreError> {
              std::vector<Json> rows;
              QIV_TRY(store_tx_records_ordered_walk(tx, kWorkItemsByColumn, "b-1", "todo", std::nullopt,
                                                    [&](const Json& row) {
                                                      rows.push_back(row);
                                                      return true;
                                                    }));
              return rows;
            }),
            std::vector<std::string>{"w-1"});
}

TEST_F(TxnWindowsTest, EventFindMatchesScalarsAsSqlValues) {
  // Adds to stream "s" and returns the sequence number that the searches are expected to give
  // back.
  auto append = [&](Json value) {
    auto seq = store_event_append(*store_, "s", value);
    EXPECT_TRUE(seq);
    return *seq;
  };
  const auto first = append(Json{{"work", "w"}, {"ok", true}, {"n", 1}});
  const auto second = append(Json{{"work", "w"}, {"ok", true}, {"n", 1.0}});
  const auto nulled = append(Json{{"work", "v"}, {"gone", nullptr}});
  append(Json{{"work", "w"}, {"ok", false}});
  ASSERT_TRUE(store_event_append(*store_, "other", Json{{"work", "x"}}));

  using Fields = std::vector<std::pair<std::string, Json>>;
  struct Case {
    const char* name;
    Fields fields;
    std::optional<std::int64_t> want;
  };
  // Values compare as SQL does: true equals 1, 1 equals 1.0, and null matches a field that is null
  // or absent. The case for nulled therefore also names "work", because "gone" alone would match
  // the first event, which lacks it.
  const std::vector<Case> cases = {
      {"earliest of several", {{"work", "w"}, {"ok", true}}, first},
      {"integer one is true", {{"ok", 1}}, first},
      {"real equals integer", {{"n", 1.0}}, first},
      {"null matches a missing field", {{"work", "w"}, {"missing", nullptr}}, first},
      {"null matches a null field", {{"gone", nullptr}, {"work", "v"}}, nulled},
      {"other stream", {{"work", "x"}}, std::nullopt},
      {"no match", {{"work", "w"}, {"n", 2}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = run<std::optional<std::int64_t>>([&](StoreTxn& tx) { return store_tx_event_find(tx, "s", c.fields); });
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Two distinct numbers are needed for "earliest" to mean anything, as both events match the same
  // fields.
  EXPECT_NE(second, first);

  // One more than the sixteen fields allowed.
  Fields seventeen;
  for (int i = 0; i < 17; ++i) seventeen.emplace_back("f" + std::to_string(i), 1);
  const std::string count_text = "io: event matching needs one to sixteen scalar fields";
  // Field names are checked before values: "bad.name" with an array gets the first message and not
  // the one about scalars. A name with a dash or a dot is refused with the same text as a wrong
  // count.
  const std::vector<std::pair<Fields, std::string>> refused = {
      {{}, count_text},
      {seventeen, count_text},
      {{{"a-b", 1}}, count_text},
      {{{"a.b", 1}}, count_text},
      {{{"ok", 1}, {"bad.name", Json::array()}}, count_text},
      {{{"list", Json::array({1})}}, "io: event matching requires scalar values"},
      {{{"object", Json::object()}}, "io: event matching requires scalar values"},
  };
  for (const auto& [fields, text] : refused) {
    auto got = run<std::optional<std::int64_t>>([&](StoreTxn& tx) { return store_tx_event_find(tx, "s", fields); });
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().kind, StoreErrorKind::InvalidInput);
    EXPECT_EQ(got.error().message, text);
  }
}

}  // namespace
}  // namespace qiv::store
