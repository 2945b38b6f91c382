#include "qiv/orchestrate/state/general_ownership.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "qiv/core/process_identity.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

TEST(ExecutionOwnerAlive, ThisProcess) {
  auto self = current_process_id();
  auto start = current_process_start();
  ASSERT_TRUE(start);
  EXPECT_TRUE(execution_owner_alive(self, std::nullopt));
  EXPECT_TRUE(execution_owner_alive(self, start));
  // An earlier process that had this id.
  EXPECT_FALSE(execution_owner_alive(self, *start + 1));
}

TEST(ExecutionOwnerAlive, AnotherProcessIsComparedByItsStartTime) {
  qiv::testing::WaitingChild child;
  ASSERT_NE(child.pid(), 0u);
  auto start = process_start_of(child.pid());
  ASSERT_TRUE(start);
  EXPECT_TRUE(execution_owner_alive(child.pid(), start));
  EXPECT_TRUE(execution_owner_alive(child.pid(), std::nullopt));
  // The id now belongs to another process: a dead runtime's marker must not
  // keep it alive.
  EXPECT_FALSE(execution_owner_alive(child.pid(), *start + 7));
  child.end();
  EXPECT_FALSE(execution_owner_alive(child.pid(), start));
  EXPECT_FALSE(execution_owner_alive(child.pid(), std::nullopt));
}

TEST(ExecutionLocks, TwoSpellingsOfARootShareOneLock) {
  qiv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "store");
  std::filesystem::create_directory_symlink(dir / "store", dir / "link");
  auto a = execution_lock_for(dir / "store", "p1", "ann", "default");
  auto b = execution_lock_for(dir / "link", "p1", "ann", "default");
  auto c = execution_lock_for(dir.path() / "store" / ".." / "store", "p1", "ann", "default");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), c->get());
  auto held = (*a)->try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE((*b)->try_acquire());

  auto other_thread = execution_lock_for(dir / "store", "p1", "ann", "thread/t1");
  auto other_project = execution_lock_for(dir / "store", "p2", "ann", "default");
  ASSERT_TRUE(other_thread && other_project);
  EXPECT_NE(a->get(), other_thread->get());
  EXPECT_NE(a->get(), other_project->get());

  auto p1 = project_lock_for(dir / "store", "p1");
  auto p2 = project_lock_for(dir / "link", "p1");
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->get(), p2->get());
}

TEST(ExecutionLocks, ALockGoesWithItsLastHolder) {
  qiv::testing::TempDir dir;
  std::weak_ptr<Semaphore> old;
  {
    auto a = execution_lock_for(dir.path(), "p1", "ann", "default");
    ASSERT_TRUE(a);
    old = *a;
    auto held = (*a)->try_acquire();
    ASSERT_TRUE(held);
    held->release();
  }
  EXPECT_TRUE(old.expired());
  auto fresh = execution_lock_for(dir.path(), "p1", "ann", "default");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->try_acquire());
}

TEST(ExecutionLocks, AMissingRootIsAnIoStoreError) {
  qiv::testing::TempDir dir;
  auto lock = execution_lock_for(dir / "missing", "p1", "ann", "default");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, OrchErrorKind::Store);
  EXPECT_FALSE(project_lock_for(dir / "missing", "p1"));
}

}  // namespace
}  // namespace qiv::orchestrate
