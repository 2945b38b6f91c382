#include "qiv/ui/host/host_parts.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "qiv/core/oneshot.hpp"

namespace qiv::ui {
namespace {

// A task of a call's context uses the host's parts by reference: while it
// runs, the owner must stay alive even when everyone else let it go.
TEST(HostTasksOwner, TaskHoldsTheOwnerForItsRun) {
  HostTasks tasks;
  auto owner = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = owner;
  tasks.set_owner(owner);
  OneShot<bool> started;
  OneShot<bool> release;
  ASSERT_TRUE(tasks.spawn_holding_owner("owner test", [&](std::stop_token) {
    started.set(true);
    static_cast<void>(release.wait({}));
  }));
  ASSERT_TRUE(started.wait({}).has_value());
  owner.reset();
  EXPECT_FALSE(watch.expired());
  release.set(true);
  tasks.stop_and_join();
  EXPECT_TRUE(watch.expired());
}

TEST(HostTasksOwner, BodyDoesNotRunOnceTheOwnerIsGone) {
  HostTasks tasks;
  auto owner = std::make_shared<int>(7);
  tasks.set_owner(owner);
  owner.reset();
  bool ran = false;
  EXPECT_TRUE(tasks.spawn_holding_owner("owner test", [&](std::stop_token) { ran = true; }));
  tasks.stop_and_join();
  EXPECT_FALSE(ran);
}

TEST(HostTasksOwner, RefusedOnceClosingBegan) {
  HostTasks tasks;
  auto owner = std::make_shared<int>(7);
  tasks.set_owner(owner);
  ASSERT_TRUE(tasks.begin_close());
  bool ran = false;
  EXPECT_FALSE(tasks.spawn_holding_owner("owner test", [&](std::stop_token) { ran = true; }));
  tasks.stop_and_join();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qiv::ui
