#include "qiv/ui/host/host_parts.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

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

// A task started once another has ended takes that task's thread, which
// waited for it, and carries its own name in the OS while it runs.
TEST(HostTasksThreads, ALaterTaskRunsOnAThreadThatWaitedUnderItsOwnName) {
  HostTasks tasks;
  constexpr int kTasks = 20;
  std::set<pid_t> threads;  // the kernel's ids: a new thread's differs, where its handle may be reused
  for (int i = 0; i < kTasks; ++i) {
    const std::string name = "qiv-task-" + std::to_string(i);
    OneShot<std::pair<pid_t, std::string>> ran;
    ASSERT_TRUE(tasks.spawn(name, [&](std::stop_token) {
      char os_name[16] = {};
      pthread_getname_np(pthread_self(), os_name, sizeof os_name);
      ran.set({::gettid(), os_name});
    }));
    const auto seen = ran.wait({});
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->second, name);
    threads.insert(seen->first);
    // Time for the thread to end its task and wait for the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LT(threads.size(), static_cast<std::size_t>(kTasks / 2));
  tasks.stop_and_join();
}

}  // namespace
}  // namespace qiv::ui
