// The posts of the orchestrators as the pages' `post` events.
#include "qiv/ui/host/post_forwarder.hpp"

#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace qiv::ui {
namespace {

interact::OrchEventPtr event_of(orchestrate::EventKind kind) {
  return std::make_shared<const orchestrate::OrchEvent>(orchestrate::OrchEvent{7, 1000, "p1", std::move(kind)});
}

TEST(PostForwarder, PublishesEachPostedEventAsAPostOfItsChatAndNothingElse) {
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

  channel.send(event_of(orchestrate::ev::TaskQueued{"t1", "tasks t0"}));
  channel.send(event_of(orchestrate::ev::Posted{"chat-1", "t1", post}));
  channel.close();
  forward_posts(hub, feed, {});  // ends with the closed channel

  auto first = rx.try_recv();
  auto* shown = std::get_if<HostEvent>(&first);
  ASSERT_TRUE(shown);
  Json want = Json::object();
  want["kind"] = "post";
  want["session"] = "chat-1";
  want["post"] = *post.write_json();
  want["seq"] = 1;
  EXPECT_EQ(**shown, want);
  auto second = rx.try_recv();
  EXPECT_TRUE(std::holds_alternative<recv::Empty>(second)) << "the queued event is not a page post";
}

// The next event the page receives, or null when none is waiting.
Json next_page_event(BroadcastReceiver<HostEvent>& rx) {
  auto next = rx.try_recv();
  auto* shown = std::get_if<HostEvent>(&next);
  return shown ? **shown : Json(nullptr);
}

TEST(PostForwarder, WithAViewSendsTheWorkLiveTextUnnumberedAndSaysWhatItMissed) {
  HostEventHub hub;
  auto rx = hub.subscribe();
  const OrchPageView view = [](const orchestrate::OrchEvent& event) -> std::optional<Json> {
    return Json{{"kind", "orch"}, {"tag", std::string(orchestrate::event_kind_tag(event.kind))}};
  };
  {
    interact::OrchEventChannel channel(16);
    auto feed = channel.subscribe();
    channel.send(event_of(orchestrate::ev::TaskQueued{"t1", "tasks t0"}));
    channel.send(event_of(orchestrate::ev::Agent{"t1", "helper", runtime::HarnessEvent{runtime::event::TextDelta{"Hel"}}}));
    channel.send(event_of(orchestrate::ev::Agent{"t1", "helper", runtime::HarnessEvent{runtime::event::Step{2}}}));
    channel.close();
    forward_posts(hub, feed, {}, view);
  }
  EXPECT_EQ(next_page_event(rx), (Json{{"kind", "orch"}, {"tag", "task_queued"}, {"seq", 1}}));
  EXPECT_EQ(next_page_event(rx),
            (Json{{"kind", "orch_text"}, {"project", "p1"}, {"task", "t1"}, {"agent", "helper"}, {"text", "Hel"}}))
      << "streamed text carries no number";
  EXPECT_EQ(next_page_event(rx), (Json{{"kind", "orch"}, {"tag", "agent"}, {"seq", 2}}));
  EXPECT_TRUE(next_page_event(rx).is_null());

  // A feed that fell behind: the page is told how many it lost, then the rest.
  interact::OrchEventChannel small(2);
  auto behind = small.subscribe();
  for (int i = 0; i < 5; ++i) small.send(event_of(orchestrate::ev::TaskQueued{"t" + std::to_string(i), ""}));
  small.close();
  forward_posts(hub, behind, {}, view);
  EXPECT_EQ(next_page_event(rx), (Json{{"kind", "orch_lagged"}, {"missed", 3}, {"seq", 3}}));
  EXPECT_EQ(next_page_event(rx), (Json{{"kind", "orch"}, {"tag", "task_queued"}, {"seq", 4}}));
}

}  // namespace
}  // namespace qiv::ui
