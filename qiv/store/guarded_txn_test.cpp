/*
 * Runs store_guarded_txn against stores on disk through its outcomes: commit, body error, failed
 * commit, busy database, stop request and competing threads. Bodies write small rows to the
 * records table, and the results are read back through a separate RawDb connection, which sees
 * only what was committed. That same kind of connection plays the outsider that holds the write
 * lock. Each busy timeout is picked for its test, so changing one can make a test slow or let it
 * pass for the wrong reason.
 */
#include "qiv/store/guarded_txn.hpp"

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;
using testing::RawDb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The scope comes from the transaction and not from a parameter, so a row read back as "a|p1" also
// shows that the scope given to store_guarded_txn reached the body.
std::expected<void, StoreError> insert_record(StoreTxn& tx, const std::string& id) {
  auto st = QIV_TRY(tx.connection().prepare(
      "INSERT INTO records(kind, id, scope, updated_at, json) VALUES('note', ?1, ?2, 't', '{}')"));
  st.bind(1, id).bind(2, tx.scope());
  return st.run();
}

// A caller's own error type, as another subsystem would have.
enum class OrchKind { Store, Refused };
using OrchError = qiv::Error<OrchKind>;
// Found by argument-dependent lookup because OrchKind, the template argument of OrchError, lives
// in this namespace. The "store: " prefix marks an error that was converted, as opposed to one the
// body returned itself.
OrchError from_store_error(std::type_identity<OrchError>, StoreError e) {
  return OrchError(OrchKind::Store, "store: " + e.message);
}

class GuardedTxnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fifty milliseconds keep the busy-database test short, since it waits this time out in full.
    auto opened = store_open(tmp_ / "root", StoreOptions{.busy_timeout = std::chrono::milliseconds(50)});
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  // Opens a new connection for each look, so writes still pending or rolled back on the store's
  // connection do not appear. Each row comes back as its columns joined by "|".
  std::vector<std::string> visible_from_outside() {
    RawDb other(tmp_ / "root/meta.db");
    return other.rows("SELECT id, scope FROM records WHERE kind='note' ORDER BY id");
  }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

// The body checks that it runs inside an open transaction; both rows are looked for from outside
// only after the call has returned.
TEST_F(GuardedTxnTest, CommitsTheBodysWritesAndReturnsItsValue) {
  auto got = store_guarded_txn(*store_, "p1", [](StoreTxn& tx) -> std::expected<int, StoreError> {
    QIV_TRY(insert_record(tx, "a"));
    QIV_TRY(insert_record(tx, "b"));
    EXPECT_TRUE(tx.connection().in_transaction());
    return 42;
  });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 42);
  EXPECT_THAT(visible_from_outside(), ElementsAre("a|p1", "b|p1"));
}

// The commit count: one for a transaction however many rows it writes, one
// for a statement on its own, none for reads, a change of nothing or a
// rolled-back body.
TEST_F(GuardedTxnTest, TheStoreCountsItsWriteCommits) {
  // Measures a difference, so commits made while the store was opened or by an earlier step do not
  // disturb the count.
  auto commits_of = [&](auto&& work) {
    const std::uint64_t before = store_->commit_count();
    work();
    return store_->commit_count() - before;
  };
  EXPECT_EQ(commits_of([&] {
              ASSERT_TRUE(store_guarded_txn(*store_, "p1", [](StoreTxn& tx) -> std::expected<void, StoreError> {
                QIV_TRY(insert_record(tx, "a"));
                return insert_record(tx, "b");
              }));
            }),
            1u);
  // Without an explicit transaction SQLite commits the statement by itself, and that counts as
  // one.
  EXPECT_EQ(commits_of([&] {
              ASSERT_TRUE(store_->with_connection([](Connection& conn) {
                return conn.exec("INSERT INTO records(kind, id, scope, updated_at, json) VALUES('note','c','p1','t','{}')");
              }));
            }),
            1u);
  EXPECT_EQ(commits_of([&] {
              ASSERT_TRUE(store_->with_connection(
                  [](Connection& conn) { return conn.exec("DELETE FROM records WHERE id='no such record'"); }));
            }),
            0u);
  // This body goes through begin and commit like the first one, yet adds nothing to the count
  // because it only reads.
  EXPECT_EQ(commits_of([&] {
              ASSERT_TRUE(store_guarded_txn(*store_, "p1", [](StoreTxn& tx) -> std::expected<int, StoreError> {
                auto st = QIV_TRY(tx.connection().prepare("SELECT COUNT(*) FROM records"));
                QIV_TRY(st.step());
                return static_cast<int>(st.int64(0));
              }));
            }),
            0u);
  EXPECT_EQ(commits_of([&] {
              auto failed = store_guarded_txn(*store_, "p1", [](StoreTxn& tx) -> std::expected<void, StoreError> {
                QIV_TRY(insert_record(tx, "d"));
                return std::unexpected(sqlite_error("refused"));
              });
              ASSERT_FALSE(failed);
            }),
            0u);
}

// The error is already of the caller's type, so it passes through without from_store_error: the
// message stays "no capacity", with no "store: " in front.
TEST_F(GuardedTxnTest, BodyErrorRollsBackEverythingAndIsReturnedUnchanged) {
  auto got = store_guarded_txn(*store_, "p1", [](StoreTxn& tx) -> std::expected<void, OrchError> {
    if (!insert_record(tx, "a")) return std::unexpected(OrchError(OrchKind::Store, "unexpected"));
    return std::unexpected(OrchError(OrchKind::Refused, "no capacity"));
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), OrchError(OrchKind::Refused, "no capacity"));
  EXPECT_THAT(visible_from_outside(), IsEmpty());

  // The connection is usable afterwards, with no transaction left open.
  auto next = store_guarded_txn(*store_, "p2", [](StoreTxn& tx) { return insert_record(tx, "c"); });
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_THAT(visible_from_outside(), ElementsAre("c|p2"));
}

// The body succeeds and the commit fails, the one case where a value already returned must be
// thrown away. SQLite leaves foreign keys unchecked by default, so the test also depends on the
// store's connection having them switched on.
TEST_F(GuardedTxnTest, FailedCommitDropsTheValueAndLeavesNoTrace) {
  auto setup = store_guarded_txn(*store_, "", [](StoreTxn& tx) {
    return tx.connection().exec(
        "CREATE TABLE parent(id TEXT PRIMARY KEY);"
        "CREATE TABLE child(parent_id TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  });
  ASSERT_TRUE(setup) << setup.error().message;

  // A deferred foreign key is checked at COMMIT, which then fails.
  auto got = store_guarded_txn(*store_, "p1", [](StoreTxn& tx) -> std::expected<std::string, StoreError> {
    QIV_TRY(insert_record(tx, "a"));
    // Accepted at this point although no parent "missing" exists; the deferred check comes only at
    // COMMIT, and its failure takes the record "a" away too.
    QIV_TRY(tx.connection().exec("INSERT INTO child VALUES('missing')"));
    return std::string("receipt");
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, StoreErrorKind::Sqlite);
  EXPECT_EQ(got.error().message, "sqlite: FOREIGN KEY constraint failed");
  EXPECT_THAT(visible_from_outside(), IsEmpty());
  RawDb other(tmp_ / "root/meta.db");
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM child"), "0");
}

TEST_F(GuardedTxnTest, BusyDatabaseFailsAfterTheWaitWithoutRunningTheBody) {
  RawDb holder(tmp_ / "root/meta.db");
  // Takes the write lock from another connection, so the store's own BEGIN IMMEDIATE has to wait.
  holder.exec("BEGIN IMMEDIATE");
  bool ran = false;
  auto got = store_guarded_txn(*store_, "p1", [&](StoreTxn&) -> std::expected<void, OrchError> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(got);
  EXPECT_FALSE(ran);
  // The begin failure arrives converted: "sqlite: database is locked" gains the "store: " of
  // from_store_error.
  EXPECT_EQ(got.error(), OrchError(OrchKind::Store, "store: sqlite: database is locked"));

  holder.exec("COMMIT");
  auto after = store_guarded_txn(*store_, "p1", [](StoreTxn& tx) { return insert_record(tx, "a"); });
  EXPECT_TRUE(after) << after.error().message;
}

TEST(GuardedTxnThreads, TransactionsFromManyThreadsAndHandlesNeverOverlap) {
  TempDir tmp;
  // So short a wait that two connections competing for the write lock would
  // fail at once: every handle of the root must share one connection.
  const StoreOptions options{.busy_timeout = std::chrono::milliseconds(1)};
  // Two handles of one root; threads with an even number use the first, the others the second.
  auto first = store_open(tmp / "root", options);
  auto second = store_open(tmp / "root", options);
  ASSERT_TRUE(first && second);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  // One slot for each thread, so no lock is needed to write them. Only a thread's first error is
  // kept.
  std::vector<std::string> errors(kThreads);
  {
    // The enclosing braces end the life of these threads, and a jthread joins when destroyed: the
    // errors and the rows are read only after all have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Store& store = t % 2 == 0 ? **first : **second;
        for (int i = 0; i < kEach; ++i) {
          // Read, then write what was read plus one: a lost update shows.
          auto done = store_guarded_txn(store, "p", [](StoreTxn& tx) -> std::expected<void, StoreError> {
            auto read = QIV_TRY(tx.connection().prepare("SELECT COUNT(*) FROM records WHERE kind='tick'"));
            QIV_TRY(read.step());
            const auto n = read.int64(0);
            // Ends the SELECT before the insert; n was copied out first, because a column can be
            // read only while the statement stands on its row.
            read.reset();
            auto st = QIV_TRY(tx.connection().prepare(
                "INSERT INTO records(kind, id, scope, updated_at, json) VALUES('tick', ?1, 'p', 't', '{}')"));
            // The count becomes the id, so the ids run from "0" to "199" for 4 × 50 transactions.
            // Two bodies that read the same count would collide on one id.
            st.bind(1, std::to_string(n));
            return st.run();
          });
          if (!done && errors[t].empty()) errors[t] = done.error().message;
        }
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  RawDb db(tmp / "root/meta.db");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM records WHERE kind='tick'"), std::to_string(kThreads * kEach));
}

TEST(GuardedTxnStop, StopRequestEndsTheBusyWait) {
  TempDir tmp;
  // A wait that would outlast the test run: only the stop request ends it.
  auto store = store_open(tmp / "root", StoreOptions{.busy_timeout = std::chrono::hours(1)});
  ASSERT_TRUE(store) << store.error().message;
  RawDb holder(tmp / "root/meta.db");
  holder.exec("BEGIN IMMEDIATE");
  std::stop_source stop;
  // Requested before the call starts: a token that is already stopped must end the wait too, and
  // the error is the same as after a timeout.
  stop.request_stop();
  auto got = store_guarded_txn(
      **store, "p1", [](StoreTxn& tx) { return insert_record(tx, "a"); }, stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "sqlite: database is locked");
  holder.exec("ROLLBACK");
}

}  // namespace
}  // namespace qiv::store
