#include "qiv/core/reply.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "qiv/core/handle_channel.hpp"

namespace qiv {
namespace {

TEST(ReplyTest, ValueReachesTheReceiverOnce) {
  auto [tx, rx] = make_reply<std::string>();
  EXPECT_TRUE(tx.send("yes"));
  EXPECT_FALSE(tx.send("again"));
  EXPECT_EQ(rx.recv({}), "yes");
}

TEST(ReplyTest, DroppedSenderEndsTheWaitWithoutAValue) {
  auto [tx, rx] = make_reply<int>();
  std::jthread dropper([sender = std::move(tx)]() mutable { auto gone = std::move(sender); });
  std::stop_source never;
  EXPECT_EQ(rx.recv(never.get_token()), std::nullopt);
  EXPECT_FALSE(never.stop_requested());
}

TEST(ReplyTest, ReadyTellsASentOrLeftSenderFromOneStillThere) {
  struct Case {
    const char* name;
    void (*act)(ReplySender<int>&);
    bool ready;
  };
  const Case cases[] = {
      {"still there", [](ReplySender<int>&) {}, false},
      {"sent", [](ReplySender<int>& tx) { tx.send(7); }, true},
      {"left", [](ReplySender<int>& tx) { auto gone = std::move(tx); }, true},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_reply<int>();
    c.act(tx);
    EXPECT_EQ(rx.ready(), c.ready) << c.name;
  }
}

TEST(ReplyTest, StopEndsTheWaitAndTheSenderSeesTheReceiverLeave) {
  auto [tx, rx] = make_reply<int>();
  EXPECT_FALSE(tx.is_closed());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
  EXPECT_FALSE(tx.is_closed());  // a stopped wait alone does not leave
  std::jthread leaver([receiver = std::move(rx)]() mutable { auto gone = std::move(receiver); });
  EXPECT_TRUE(tx.closed({}));
  EXPECT_FALSE(tx.send(1));
}

TEST(ReplyTest, ClosedWaitEndsOnStop) {
  auto [tx, rx] = make_reply<int>();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(tx.closed(stop.get_token()));
}

TEST(HandleChannelTest, EndsWithTheLastSenderAfterDrainingInOrder) {
  auto [tx, rx] = make_handle_channel<int>();
  {
    auto copy = tx;
    EXPECT_TRUE(copy.send(1));
    EXPECT_TRUE(tx.send(2));
  }
  EXPECT_FALSE(rx.closed());
  { auto last = std::move(tx); }
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.recv({}), 1);
  EXPECT_EQ(rx.recv({}), 2);
  std::stop_source never;
  EXPECT_EQ(rx.recv(never.get_token()), std::nullopt);
}

TEST(HandleChannelTest, GoneReceiverRefusesSendsAndDropsWhatWasQueued) {
  auto [tx, rx] = make_handle_channel<std::shared_ptr<int>>();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  EXPECT_TRUE(tx.send(std::move(held)));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(tx.send(std::make_shared<int>(8)));
}

}  // namespace
}  // namespace qiv
