// The work submission transaction on a real store, watched from a second
// connection.
#include "qiv/orchestrate/work/submission_txn.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "qiv/store/test_support.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

struct Request {
  std::string id;
  std::shared_ptr<int> held = std::make_shared<int>(0);  // tells when the request was let go
};

class SubmissionTxn : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no busy timeout a locked database fails at once instead of being waited for.
    auto opened = store::store_open(dir_ / "store", {.busy_timeout = std::chrono::milliseconds(0)});
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = std::move(*opened);
  }

  std::size_t rows_seen_outside() {
    // A separate connection sees committed rows only, so this counts what really reached the
    // database.
    store::testing::RawDb outside(dir_ / "store" / "meta.db");
    return outside.rows("SELECT id FROM records WHERE kind='orch_work_submission'").size();
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

// Uses insert, not upsert, and passes a store failure on as an OrchError.
std::expected<std::string, OrchError> write_submission(store::StoreTxn& tx, const Request& r) {
  QIV_TRY(orch_store(store::store_tx_record_insert(tx, "orch_work_submission", r.id, Json::object({{"id", r.id}}))));
  return r.id;
}

TEST_F(SubmissionTxn, ACommittedOutcomeIsSeenByTheNextSubmission) {
  auto first = work_submission_tx(*store_, "p1", Request{"wr-1"},
                                  [](store::StoreTxn& tx, Request&& r) { return write_submission(tx, r); });
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(*first, "wr-1");
  EXPECT_EQ(rows_seen_outside(), 1u);

  auto second = work_submission_tx(
      *store_, "p1", Request{"wr-2"}, [](store::StoreTxn& tx, Request&& r) -> std::expected<std::size_t, OrchError> {
        // Listed before this submission's own insert, so the count of 1 is wr-1 alone, committed
        // by the first transaction.
        auto before = QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, "orch_work_submission")));
        QIV_TRY(write_submission(tx, r));
        return before.size();
      });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(rows_seen_outside(), 2u);
}

TEST_F(SubmissionTxn, ARefusalLeavesNothingWritten) {
  auto refused = work_submission_tx(
      *store_, "p1", Request{"wr-1"}, [](store::StoreTxn& tx, Request&& r) -> std::expected<std::string, OrchError> {
        // Writes first and refuses afterwards, so that there is something to roll back.
        QIV_TRY(write_submission(tx, r));
        return std::unexpected(orch_refusal("the submission key already names another request"));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), orch_refusal("the submission key already names another request"));
  EXPECT_EQ(rows_seen_outside(), 0u);
}

TEST_F(SubmissionTxn, ABodyNeverRunsWhileAnotherConnectionWrites) {
  store::testing::RawDb other(dir_ / "store" / "meta.db");
  // Takes SQLite's write lock without changing a row, which is enough to make the store's own
  // BEGIN IMMEDIATE fail.
  other.exec("BEGIN IMMEDIATE");
  bool ran = false;
  Request request{"wr-1"};
  // A weak pointer does not keep the value alive. After the move below the request inside
  // work_submission_tx is its only owner, so it expires when that request is destroyed.
  std::weak_ptr<int> held = request.held;
  auto blocked = work_submission_tx(*store_, "p1", std::move(request), [&](store::StoreTxn& tx, Request&& r) {
    ran = true;
    return write_submission(tx, r);
  });
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, OrchErrorKind::Store);
  EXPECT_EQ(blocked.error().message, "sqlite: database is locked");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(held.expired()) << "the request is dropped unused";
  other.exec("ROLLBACK");

  // The same id goes through once the lock is free, so the failed attempt left nothing behind.
  auto after = work_submission_tx(*store_, "p1", Request{"wr-1"},
                                  [](store::StoreTxn& tx, Request&& r) { return write_submission(tx, r); });
  EXPECT_TRUE(after) << after.error().full_text();
}

TEST_F(SubmissionTxn, AFailedCommitDropsTheOutcome) {
  // A deferred constraint fails at COMMIT, after the body returned.
  store::testing::RawDb setup(dir_ / "store" / "meta.db");
  setup.exec("CREATE TABLE guard_parent(id TEXT PRIMARY KEY)");
  setup.exec(
      "CREATE TABLE guard_child(id TEXT, parent TEXT REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)");
  // SQLite keeps this setting per connection, so it has to be made on the store's own and not on
  // setup.
  auto done = store::testing::connection_exec(*store_, "PRAGMA foreign_keys=ON");
  ASSERT_TRUE(done);
  auto failed = work_submission_tx(
      *store_, "p1", Request{"wr-1"}, [](store::StoreTxn& tx, Request&& r) -> std::expected<std::string, OrchError> {
        QIV_TRY(write_submission(tx, r));
        // No parent 'none' exists, yet the insert itself succeeds because the check is deferred.
        // The body then returns its id as a success, and only COMMIT fails.
        QIV_TRY(orch_store(tx.connection().exec("INSERT INTO guard_child VALUES('c','none')")));
        return r.id;
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, OrchErrorKind::Store);
  EXPECT_EQ(failed.error().message, "sqlite: FOREIGN KEY constraint failed");
  // The submission row was written in the same transaction and must be gone with it.
  EXPECT_EQ(rows_seen_outside(), 0u);
}

}  // namespace
}  // namespace qiv::orchestrate
