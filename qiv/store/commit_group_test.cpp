#include "qiv/store/commit_group.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/publications.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using qiv::testing::TempDir;
using testing::RawDb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CommitGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(tmp_ / "root", StoreOptions{.busy_timeout = std::chrono::milliseconds(50)});
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  void put(const std::string& id) {
    ASSERT_TRUE(store_record_put(*store_, "note", id, "p1", Json::object()));
  }

  // What another connection sees: only what is committed.
  std::vector<std::string> committed() {
    RawDb other(tmp_ / "root/meta.db");
    return other.rows("SELECT id FROM records WHERE kind='note' ORDER BY id");
  }

  std::uint64_t commits() const { return store_->commit_count(); }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(CommitGroupTest, WritesOfAGroupCommitOnceAtItsEnd) {
  const auto before = commits();
  {
    CommitGroup group(*store_);
    put("a");
    put("b");
    // The thread's own reads see the writes; no one else does yet.
    auto read = store_record_get(*store_, "note", "a");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->has_value());
    EXPECT_THAT(committed(), IsEmpty());
    EXPECT_EQ(commits(), before);
    ASSERT_TRUE(group.commit());
    EXPECT_THAT(committed(), ElementsAre("a", "b"));
    EXPECT_EQ(commits(), before + 1);
    // The group has ended: a later write commits on its own.
    put("c");
    EXPECT_THAT(committed(), ElementsAre("a", "b", "c"));
  }
  EXPECT_EQ(commits(), before + 2);

  // The end of the scope commits as well.
  { CommitGroup group(*store_); put("d"); }
  EXPECT_THAT(committed(), ElementsAre("a", "b", "c", "d"));
}

// A failed operation in a group undoes its own writes only: what the group
// wrote before and after it is committed.
TEST_F(CommitGroupTest, AFailedWriteUndoesOnlyItself) {
  CommitGroup group(*store_);
  put("before");
  auto failed = store_guarded_txn(*store_, "p1", [](StoreTxn& tx) -> std::expected<void, StoreError> {
    QIV_TRY(tx.connection().exec(
        "INSERT INTO records(kind, id, scope, updated_at, json) VALUES('note', 'failed', 'p1', 't', '{}')"));
    return std::unexpected(sqlite_error("refused"));
  });
  ASSERT_FALSE(failed);
  auto kept = store_guarded_txn(*store_, "p1", [](StoreTxn& tx) -> std::expected<void, StoreError> {
    return tx.connection().exec(
        "INSERT INTO records(kind, id, scope, updated_at, json) VALUES('note', 'kept', 'p1', 't', '{}')");
  });
  ASSERT_TRUE(kept) << kept.error().message;
  // A statement refused by a constraint leaves the group as it was.
  const std::vector<RecordPut> twice{{"note", "after", "p1", Json::object()}};
  ASSERT_TRUE(store_record_put_many(*store_, twice));
  EXPECT_FALSE(testing::connection_exec(
      *store_, "INSERT INTO records(kind, id, scope, updated_at, json) VALUES('note', 'after', 'p1', 't', '{}')"));
  // Operations that run a read transaction of their own work inside it.
  auto published = store_published_invocation_read(*store_, "p1", "inv-1");
  ASSERT_TRUE(published) << published.error().message;
  ASSERT_TRUE(group.commit());
  EXPECT_THAT(committed(), ElementsAre("after", "before", "kept"));
}

// No thread waits for another's group: a store operation of another thread
// commits the open group before its own runs, and the group goes on.
TEST_F(CommitGroupTest, AnotherThreadsOperationCommitsTheOpenGroupFirst) {
  CommitGroup group(*store_);
  put("a");
  std::thread other([&] { ASSERT_TRUE(store_record_get(*store_, "note", "x")); });
  other.join();
  EXPECT_THAT(committed(), ElementsAre("a"));
  put("b");
  EXPECT_THAT(committed(), ElementsAre("a"));
  ASSERT_TRUE(group.commit());
  EXPECT_THAT(committed(), ElementsAre("a", "b"));
}

// A group made inside another on the same thread joins it: only the outer
// one commits.
TEST_F(CommitGroupTest, AnInnerGroupJoinsTheOuterOne) {
  CommitGroup outer(*store_);
  {
    CommitGroup inner(*store_);
    put("a");
    ASSERT_TRUE(inner.commit());
  }
  EXPECT_THAT(committed(), IsEmpty());
  ASSERT_TRUE(outer.commit());
  EXPECT_THAT(committed(), ElementsAre("a"));
}

// store_commit_group ends the thread's group: the writes after it commit on
// their own, and the group's own commit has nothing left to do.
TEST_F(CommitGroupTest, CommittingTheThreadsGroupEndsIt) {
  CommitGroup group(*store_);
  put("a");
  ASSERT_TRUE(store_commit_group(*store_));
  EXPECT_THAT(committed(), ElementsAre("a"));
  put("b");
  EXPECT_THAT(committed(), ElementsAre("a", "b"));
  const auto before = commits();
  ASSERT_TRUE(group.commit());
  EXPECT_EQ(commits(), before);
  // Without a group it does nothing.
  ASSERT_TRUE(store_commit_group(*store_));
}

// When the group's transaction is ended under it (as SQLite does after a
// full disk or an I/O error), its writes are gone: the group says so rather
// than answer success.
TEST_F(CommitGroupTest, AGroupWhoseWritesWereLostReportsIt) {
  CommitGroup group(*store_);
  put("a");
  ASSERT_TRUE(testing::connection_exec(*store_, "ROLLBACK"));
  put("b");
  auto ended = group.commit();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, StoreErrorKind::Sqlite);
  EXPECT_THAT(committed(), ElementsAre("b"));
}

}  // namespace
}  // namespace qiv::store
