#include "qiv/ui/host/host_parts.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "qiv/core/oneshot.hpp"
#include "qiv/ui/host/current_view.hpp"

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

// The opening builds the first snapshot on a task: a reader meanwhile waits
// for it rather than reading none, and a refresh that came first (the page
// moved to another chat) is newer and is not replaced by it.
TEST(HostChatsFirstView, AReaderWaitsForTheFirstSnapshotAndANewerOneStays) {
  HostChats chats(nullptr, {});
  auto built = std::make_shared<Completion>();
  chats.await_first_view(built);
  auto read = std::async(std::launch::async, [&] { return chats.view(); });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "a reader does not go on before the first snapshot is there";

  auto first = std::make_shared<CurrentChatView>();
  first->project.id = "first";
  EXPECT_TRUE(chats.put_first_view(first));
  built->set();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), first);

  auto newer = std::make_shared<CurrentChatView>();
  newer->project.id = "second";
  EXPECT_EQ(chats.swap_view(newer), first);
  EXPECT_FALSE(chats.put_first_view(std::make_shared<CurrentChatView>()));
  EXPECT_EQ(chats.view(), newer);
}

// A host whose first snapshot was never asked to wait for answers at once.
TEST(HostChatsFirstView, WithoutAPendingBuildTheViewIsReadAtOnce) {
  HostChats chats(nullptr, {});
  EXPECT_EQ(chats.view(), nullptr);
}

}  // namespace
}  // namespace qiv::ui
