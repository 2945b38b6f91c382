/*
 * Exercises quota takes and the state query against a real store in a temporary directory. Each
 * helper call runs its body in a guarded transaction of its own, so what one call commits is what
 * the next one sees. The last test also opens the database file directly to look at the query
 * plans.
 */
#include "qiv/store/txn_quota.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/store/test_support.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

class TxnQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(tmp_ / "root");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }
  // T is named at each call because a lambda does not let the compiler deduce it through
  // std::function.
  template <typename T>
  std::expected<T, StoreError> in_txn(std::function<std::expected<T, StoreError>(StoreTxn&)> body,
                                      std::string_view project = "p1") {
    return store_guarded_txn(*store_, project, body);
  }
  void put_run(std::string project, std::string id, std::string schedule, std::string phase) {
    // A failed ASSERT returns from this helper only, not from the test that called it.
    ASSERT_TRUE(in_txn<void>(
        [&](StoreTxn& tx) {
          return store_tx_record_upsert(tx, "automation_run", id,
                                        Json{{"id", id}, {"origin", {{"schedule", schedule}}}, {"phase", phase}});
        },
        project));
  }
  // Runs of schedules s1 and s2 in projects p1 and p2, open and not.
  void put_runs() {
    // The ids are stored out of order, so a result sorted by id cannot come from insertion order.
    put_run("p1", "r3", "s1", "running");
    put_run("p1", "r1", "s1", "pending");
    put_run("p1", "r2", "s1", "completed");
    put_run("p1", "r4", "s2", "running");
    put_run("p2", "r5", "s1", "running");
  }
  // Members are destroyed in reverse order, so the fixture lets go of store_ before the directory
  // object is destroyed.
  qiv::testing::TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(TxnQuotaTest, TakesCountUpToTheLimitPerWindow) {
  std::vector<bool> taken;
  // Three separate transactions against a limit of 2 show that the count outlives each one: used
  // goes to 1, then 2, and the third take answers false.
  for (int i = 0; i < 3; ++i)
    taken.push_back(*in_txn<bool>([](StoreTxn& tx) { return store_tx_quota_take(tx, "k", 3600000, 2); }));
  EXPECT_EQ(taken, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(*in_txn<std::optional<std::uint32_t>>([](StoreTxn& tx) { return store_tx_quota_used(tx, "k", 3600000); }),
            2u);
  // Another window counts afresh; an unused one has no count.
  EXPECT_TRUE(*in_txn<bool>([](StoreTxn& tx) { return store_tx_quota_take(tx, "k", 7200000, 2); }));
  // The star unwraps the expected, so this checks for an absent count rather than a count of zero.
  EXPECT_FALSE(*in_txn<std::optional<std::uint32_t>>([](StoreTxn& tx) { return store_tx_quota_used(tx, "k", 0); }));
}

TEST_F(TxnQuotaTest, ATakeRollsBackWithItsTransaction) {
  const auto refused = in_txn<bool>([](StoreTxn& tx) -> std::expected<bool, StoreError> {
    // With a limit of 1 this take fills the window, so the take after the failure can succeed only
    // if this one was undone.
    QIV_TRY(store_tx_quota_take(tx, "k", 0, 1));
    return std::unexpected(io_error(StoreErrorKind::InvalidInput, "later step refused"));
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(*in_txn<bool>([](StoreTxn& tx) { return store_tx_quota_take(tx, "k", 0, 1); }));
}

TEST_F(TxnQuotaTest, KeysAndLimitsAreBounded) {
  const auto take = [&](std::string key, std::uint32_t limit) {
    return in_txn<bool>([&](StoreTxn& tx) { return store_tx_quota_take(tx, key, 0, limit); });
  };
  // Tests that the call was not refused: 256 bytes is the longest key accepted, and 257 below is
  // the first length too long.
  EXPECT_TRUE(take(std::string(256, 'k'), 1));
  for (const auto& [key, limit] : std::vector<std::pair<std::string, std::uint32_t>>{
           {std::string(257, 'k'), 1}, {"", 1}, {"k", 0}}) {
    const auto r = take(key, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "io: a quota needs a bounded key and a positive limit");
  }
}

// Open runs of one schedule read through the index of runs by schedule and
// phase: by id, merged from the index's entries of each phase, never from
// the project's other runs or another project's.
TEST_F(TxnQuotaTest, RecordsInStatesComeFromTheirIndex) {
  put_runs();
  // The lowest id sits in the last state listed, so reading state by state without sorting would
  // put r0 at the end.
  put_run("p1", "r0", "s1", "waiting_approval");
  const std::vector<std::string_view> open{"pending", "running", "waiting_approval"};
  const auto ids = [&](std::uint32_t limit) {
    std::vector<std::string> out;
    const auto rows = in_txn<std::vector<Json>>([&](StoreTxn& tx) {
      return store_tx_records_in_states(tx, kRunsBySchedulePhase, "s1", open, limit);
    });
    EXPECT_TRUE(rows) << rows.error().message;
    for (const auto& row : *rows) out.push_back(row["id"]);
    return out;
  };
  // The open runs of s1 in p1 are r0, r1 and r3. Limit 5 returns them all, 2 cuts after r1, and 0
  // is raised to 1 and returns r0. r2 is completed, r4 belongs to s2 and r5 to p2.
  const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> cases{
      {5, {"r0", "r1", "r3"}}, {2, {"r0", "r1"}}, {0, {"r0"}}};
  for (const auto& [limit, expected] : cases) {
    EXPECT_EQ(ids(limit), expected) << "limit " << limit;
  }

  testing::RawDb raw(tmp_ / "root" / "meta.db");
  for (const auto* index : {&kRunsByEndpointPhase, &kRunsBySchedulePhase, &kRunsByAutomationPhase}) {
    // The plan is taken from the same SQL builder the query uses, so a change there is tested here
    // too.
    const auto plan = raw.rows("EXPLAIN QUERY PLAN " + state_records_sql(*index));
    EXPECT_THAT(plan, ::testing::Contains(::testing::HasSubstr(std::string("USING INDEX ") + index->name)))
        << ::testing::PrintToString(plan);
    // SQLite reports a temporary B-tree when it has to sort rows itself; its absence shows that
    // the index already delivers the order.
    EXPECT_THAT(plan, ::testing::Not(::testing::Contains(::testing::HasSubstr("TEMP B-TREE"))))
        << ::testing::PrintToString(plan);
  }
}

}  // namespace
}  // namespace qiv::store
