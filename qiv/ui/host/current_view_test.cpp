// The current chat's snapshot: built at opening, replaced whole when the
// page moves to another chat, never changed under a reader that holds it.
#include "qiv/ui/host/current_view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/ui/dispatch/watchers_test_support.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/host_parts.hpp"

namespace qiv::ui {
namespace {

using testing::TwoProjects;

TEST(CurrentChatView, TheSwapReplacesTheSnapshotWholeWhileAReaderKeepsTheOld) {
  TwoProjects p;
  ASSERT_TRUE(p.first && p.second);
  const std::shared_ptr<const CurrentChatView> before = p.host->current_view();
  ASSERT_TRUE(before);
  const std::string first = p.first->project().id;
  EXPECT_EQ(before->project.id, first);
  EXPECT_TRUE(before->context) << "the real engine measures the idle chat";
  EXPECT_TRUE(before->research);

  // A reader on another thread, between the building of the new snapshot
  // and the swap: it is not held up, and what it reads is the old one.
  std::shared_ptr<const CurrentChatView> read_during;
  int swaps = 0;
  p.host->set_view_swap_hook([&] {
    ++swaps;
    std::promise<std::shared_ptr<const CurrentChatView>> read;
    auto seen = read.get_future();
    std::thread([&host = *p.host, read = std::move(read)]() mutable { read.set_value(host.current_view()); }).detach();
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a read waits on the refresh";
    read_during = seen.get();
  });
  p.switch_to(p.second_chat);
  p.host->set_view_swap_hook({});

  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(read_during, before);
  EXPECT_EQ(before->project.id, first) << "the snapshot a reader holds is never changed in place";
  const auto after = p.host->current_view();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->project.id, p.second->project().id);
  EXPECT_TRUE(after->context);
  auto project = chat_project(*p.host);
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->id, p.second->project().id) << "the host's project is the snapshot's";
}

// The opening makes the first snapshot on a task of its own: a reader meanwhile
// waits for it rather than see a host without one, and a snapshot a refresh
// put in place first (the person moved to another chat) is not replaced by it.
TEST(CurrentChatView, ReadersWaitForTheOpeningsFirstSnapshotWhichNeverReplacesALaterOne) {
  for (const bool refreshed_first : {false, true}) {
    SCOPED_TRACE(refreshed_first ? "a refresh came first" : "the first snapshot came first");
    HostChats chats(nullptr, {});
    chats.expect_first_view();
    auto read = std::async(std::launch::async, [&] { return chats.view(); });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "a read went on without it";

    auto first = std::make_shared<CurrentChatView>();
    first->project.id = "first";
    auto later = std::make_shared<CurrentChatView>();
    later->project.id = "later";
    if (refreshed_first) chats.swap_view(later);
    chats.place_first_view(first);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto seen = read.get();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->project.id, refreshed_first ? "later" : "first");
    EXPECT_EQ(chats.view()->project.id, refreshed_first ? "later" : "first");
  }
}

}  // namespace
}  // namespace qiv::ui
