#include "qiv/store/txn_quota.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  template <typename T>
  std::expected<T, StoreError> in_txn(std::function<std::expected<T, StoreError>(StoreTxn&)> body,
                                      std::string_view project = "p1") {
    return store_guarded_txn(*store_, project, body);
  }
  qiv::testing::TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(TxnQuotaTest, TakesCountUpToTheLimitPerWindow) {
  std::vector<bool> taken;
  for (int i = 0; i < 3; ++i)
    taken.push_back(*in_txn<bool>([](StoreTxn& tx) { return store_tx_quota_take(tx, "k", 3600000, 2); }));
  EXPECT_EQ(taken, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(*in_txn<std::optional<std::uint32_t>>([](StoreTxn& tx) { return store_tx_quota_used(tx, "k", 3600000); }),
            2u);
  // Another window counts afresh; an unused one has no count.
  EXPECT_TRUE(*in_txn<bool>([](StoreTxn& tx) { return store_tx_quota_take(tx, "k", 7200000, 2); }));
  EXPECT_FALSE(*in_txn<std::optional<std::uint32_t>>([](StoreTxn& tx) { return store_tx_quota_used(tx, "k", 0); }));
}

TEST_F(TxnQuotaTest, ATakeRollsBackWithItsTransaction) {
  const auto refused = in_txn<bool>([](StoreTxn& tx) -> std::expected<bool, StoreError> {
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
  EXPECT_TRUE(take(std::string(256, 'k'), 1));
  for (const auto& [key, limit] : std::vector<std::pair<std::string, std::uint32_t>>{
           {std::string(257, 'k'), 1}, {"", 1}, {"k", 0}}) {
    const auto r = take(key, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "io: a quota needs a bounded key and a positive limit");
  }
}

TEST_F(TxnQuotaTest, MatchingSetReadsNestedFieldsWithinTheProject) {
  const auto put = [&](std::string project, std::string id, std::string schedule, std::string phase) {
    ASSERT_TRUE(in_txn<void>(
        [&](StoreTxn& tx) {
          return store_tx_record_upsert(tx, "automation_run", id,
                                        Json{{"id", id}, {"origin", {{"schedule", schedule}}}, {"phase", phase}});
        },
        project));
  };
  put("p1", "r3", "s1", "running");
  put("p1", "r1", "s1", "pending");
  put("p1", "r2", "s1", "completed");
  put("p1", "r4", "s2", "running");
  put("p2", "r5", "s1", "running");
  const std::vector<std::string_view> open{"pending", "running", "waiting_approval"};
  const auto ids = [&](std::uint32_t limit) {
    std::vector<std::string> out;
    const auto rows = in_txn<std::vector<Json>>([&](StoreTxn& tx) {
      return store_tx_records_matching_set(tx, "automation_run", "origin.schedule", "s1", "phase", open, limit);
    });
    EXPECT_TRUE(rows) << rows.error().message;
    for (const auto& row : *rows) out.push_back(row["id"]);
    return out;
  };
  EXPECT_EQ(ids(3), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(ids(0), (std::vector<std::string>{"r1"}));  // a limit of 0 still reads one
}

}  // namespace
}  // namespace qiv::store
