/*
 * Checks that lock identity follows the resolved root and the rest of the key, that a lock dies
 * with its last holder, and that an unresolvable root fails. Identity is compared through raw
 * pointers, and sharing is also shown by one handle's permit blocking another.
 */
#include "qiv/orchestrate/state/general_ownership.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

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
  // The permit taken through the first handle is the single one, so the second spelling finds none
  // left.
  EXPECT_FALSE((*b)->try_acquire());

  // Changing just the thread or just the project must yield a different lock.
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
    // A weak reference watches the lock without counting as a holder.
    old = *a;
    auto held = (*a)->try_acquire();
    ASSERT_TRUE(held);
    held->release();
  }
  EXPECT_TRUE(old.expired());
  // The registry's entry for this key is now expired, so the lookup makes a new lock with its
  // permit free.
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
