// The posts of the current project as the pages' `post` events.
#include "qiv/ui/host/post_forwarder.hpp"

#include "qiv/interact/interaction/labels.hpp"
#include "qiv/ui/host/project_forwarder.hpp"

#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace qiv::ui {
namespace {

// Wraps a kind in an event with fixed values around it, so that the tests differ only in the kind.
interact::OrchEventPtr event_of(orchestrate::EventKind kind) {
  return std::make_shared<const orchestrate::OrchEvent>(orchestrate::OrchEvent{7, 1000, "p1", std::move(kind)});
}

// Both subscriptions are made before anything is sent. The events are then queued and the channel
// closed before the forwarder runs on this same thread, so it drains the two and returns, and the
// results can be read with try_recv without waiting.
TEST(PostForwarder, PublishesEachPostedEventAsAPostOfItsChat) {
  Post post;
  post.from = "helper";
  post.title = "sum the column";
  post.text = "42";
  post.at = Timestamp::from_unix_nanos(1'700'000'000'000'000'000);
  post.work = "t1";
  interact::OrchEventChannel channel(16);
  auto feed = channel.subscribe();
  HostEventHub hub;
  auto rx = hub.subscribe();

  channel.send(event_of(orchestrate::ev::Posted{"chat-1", "t1", post}));
  channel.send(event_of(orchestrate::ev::TaskQueued{"t1", "tasks t0"}));
  channel.close();
  project_event_forwarder(hub, interact::Labels{}, feed, {});  // ends with the closed channel

  auto first = rx.try_recv();
  auto* shown = std::get_if<HostEvent>(&first);
  ASSERT_TRUE(shown);
  Json want = Json::object();
  want["kind"] = "post";
  want["session"] = "chat-1";
  want["post"] = *post.write_json();
  // The number expected on the first published event is 1, not the 7 that event_of puts into the
  // orchestrator event.
  want["seq"] = 1;
  EXPECT_EQ(**shown, want);
  auto second = rx.try_recv();
  auto* queued = std::get_if<HostEvent>(&second);
  ASSERT_TRUE(queued);
  EXPECT_EQ((**queued)["kind"], "orch") << "the queued event is not a page post";
}

}  // namespace
}  // namespace qiv::ui
