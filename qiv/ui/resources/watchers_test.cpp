// The host's watchers on a real store with two projects: the orchestrator
// events of every project reach the pages that opened them, the current
// project's reach every page, and link changes republish what lives on
// other computers.
#include "qiv/ui/resources/watchers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qiv/interact/interaction/labels.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/interact/interaction/relay.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/host/held_chat.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/hub_test_support.hpp"
#include "qiv/ui/dispatch/watchers_test_support.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {
namespace {

namespace ev = orchestrate::ev;
using orchestrate::TaskState;

// Reads the hub until an event satisfies `done`, keeping every event read.
struct Collected {
  // The tests build this before the events they want to read are sent, so that the reader is in
  // place when those arrive.
  explicit Collected(const HostEventHub& hub) : reader(hub) {}
  testing::HubReader reader;
  std::vector<Json> events;

  // The event is kept before done is asked, so a predicate may ignore its argument and look at
  // events instead. A null from the reader ends the wait and is returned without being kept, which
  // leaves the failure to the caller's expectations.
  Json until(const std::function<bool(const Json&)>& done) {
    for (;;) {
      Json event = reader.next();
      if (event.is_null()) return event;
      events.push_back(event);
      if (done(event)) return event;
    }
  }
  // Events of other kinds read on the way are kept too, so a later call of until does not see them
  // again but of still finds them.
  Json until_kind(std::string_view kind) {
    return until([&](const Json& e) { return e.value("kind", "") == kind; });
  }
  // Looks at events already read and does not wait. An empty result therefore proves absence just
  // up to the last event read.
  std::vector<Json> of(const std::function<bool(const Json&)>& which) const {
    std::vector<Json> out;
    for (const auto& e : events) {
      if (which(e)) out.push_back(e);
    }
    return out;
  }
};

bool is_kind(const Json& e, std::string_view kind) { return e.value("kind", "") == kind; }
// The watcher's views carry the reference's session; the forwarder's do not.
bool watcher_view(const Json& e) { return is_kind(e, "orch") && e.contains("session"); }
// Tells the two sources of "orch" events apart: publish_orch_views sets session on its views, so a
// view without that key came from the forwarder.
bool forwarder_view(const Json& e) { return is_kind(e, "orch") && !e.contains("session"); }
std::string type_of(const Json& view) { return view["event"].value("type", ""); }

using testing::TwoProjects;

// ChatAuthority adds no authority key when the reference is written, which is why the first test
// expects three keys for this one and a fourth for the routed one.
ResourceRef chat_ref(const std::string& project, std::string session) {
  return ResourceRef{{"here", project, std::move(session)}, ResourceKind::project, "orch", ChatAuthority{}};
}

// Opens one project twice, once as "orch" by a chat and once as "*" by a route, and checks that
// each reference gets its own three views with its own session and ref.
TEST(OrchestratorWatcher, EveryOpenReferenceGetsTheViewsAndTheDerivedEventsFollow) {
  TwoProjects p;
  ASSERT_TRUE(p.first && p.second);
  ASSERT_NE(p.first->project().id, p.second->project().id);
  const std::string project = p.first->project().id;
  auto& registry = resource_services(*p.host).registry;
  registry.insert({ResourceKind::project, project, "orch"}, chat_ref(project, "chat-a"));
  ResourceRef routed{{"here", project, ""}, ResourceKind::project, "*", ProjectAuthority{"route-1"}};
  registry.insert({ResourceKind::project, project, "*"}, routed);
  Collected hub(p.host->event_hub());

  p.first->events().emit(ev::TaskCreated{"t1", "writer", {}, std::nullopt, "Write the plan", {}});
  p.first->events().emit(ev::TaskStarted{"t1", "writer", 1, "mock:echo", 120});
  p.first->events().emit(ev::TaskFinished{"t1", TaskState::done, "ok", std::nullopt, {}, 5});
  // Waits for the finish as seen by the "*" reference, whose session is empty. The chat-a lines
  // are checked from what was read until then, so the chat-a copy of the finish has to come before
  // this one.
  hub.until([](const Json& e) { return watcher_view(e) && type_of(e) == "task_finished" && e["session"] == ""; });

  const auto views = hub.of(watcher_view);
  std::vector<std::string> lines_a;
  for (const auto& view : views) {
    // Views of the current project from the forwarder are already left out by watcher_view; this
    // drops the copies made for the "*" reference.
    if (view["session"] != "chat-a") continue;
    lines_a.push_back(view["line"].get<std::string>() + " | " + view["tone"].get<std::string>());
    EXPECT_EQ(view["ref"], Json({{"location", {{"runtime", "here"}, {"project", project}, {"session", "chat-a"}}},
                                 {"kind", "project"},
                                 {"id", "orch"}}))
        << "a reference without authority has three keys";
  }
  EXPECT_EQ(lines_a, (std::vector<std::string>{"created: Write the plan | normal",
                                               "started (attempt 1) on mock:echo with a 120-token brief | normal",
                                               "done | success"}));
  const auto routed_views = hub.of([](const Json& e) { return watcher_view(e) && e["session"] == ""; });
  ASSERT_EQ(routed_views.size(), 3U) << "the \"*\" reference gets its own copy of each";
  EXPECT_EQ(routed_views[0]["ref"]["authority"], Json({{"scope", "project"}, {"route", "route-1"}}));
  EXPECT_EQ(routed_views[0]["activity"], nullptr);
  // Reading stopped at a view of task_finished, and views go out before derived events. The count
  // of 1 is thus what task_created gave; a refresh caused by the finish would come later and not
  // be counted.
  EXPECT_EQ(hub.of([&](const Json& e) { return is_kind(e, "sessions") && e["session"] == "agent:" + project + ":writer"; })
                .size(),
            1U)
      << "task_created names its owner";
}

// Emits mostly on the second project, which is neither current nor opened, so what arrives from it
// is derived events alone and their order can be checked exactly.
TEST(OrchestratorWatcher, AnswersFinishesAndPostsTellThePageOfAttention) {
  TwoProjects p;
  ASSERT_TRUE(p.first && p.second);
  Collected hub(p.host->event_hub());

  // A project nobody opened as a resource still gets its derived events.
  p.second->events().emit(ev::Answered{"t1", "q-7", runtime::ApprovalDecision::deny});
  const Json closed = hub.until_kind("approval_closed");
  EXPECT_EQ(closed["id"], "q-7");
  // The predicate accepts anything, so this checks the very next event and not just a later
  // attention.
  EXPECT_TRUE(is_kind(hub.until([](const Json&) { return true; }), "attention")) << "attention follows approval_closed";

  p.second->events().emit(ev::TaskFinished{"nobody-knows", TaskState::failed, std::nullopt, "boom", {}, 5});
  // This is the second attention event; the first followed approval_closed. Derived sessions
  // events go out before attention, so one caused by this finish would already be among the kept
  // events.
  hub.until_kind("attention");
  EXPECT_TRUE(hub.of([](const Json& e) { return is_kind(e, "sessions"); }).empty())
      << "no open orchestrator knows the task, so no sessions refresh";
  EXPECT_TRUE(hub.of(watcher_view).empty()) << "nobody opened the second project's orchestrator";

  Post post;
  post.kind = PostKind::result;
  post.text = "42";
  post.work = "t1";
  p.first->events().emit(ev::Posted{"chat-a", "t1", post});
  // The post of the current project comes from the forwarder, on its own
  // thread, so the two may come in either order.
  const auto attention = [](const Json& e) { return is_kind(e, "attention"); };
  const auto posted = [](const Json& e) { return is_kind(e, "post"); };
  // Three attention events are due by now: one each for the answer, the finish and this post. The
  // predicate counts the kept events, so it holds whichever of post and attention comes last.
  hub.until([&](const Json&) { return hub.of(attention).size() == 3 && !hub.of(posted).empty(); });
  EXPECT_EQ(hub.of(posted).front()["session"], "chat-a");

  // An automation event without a run gives nothing past its views; with a
  // stored run, that run's conversation is refreshed, then attention.
  orchestrate::Run run;
  run.id = "run-9";
  run.project = p.second->project().id;
  run.conversation = "conv-9";
  // publish_derived looks the run up in the host's store by its id, so the record has to be there
  // before the automation event is emitted.
  ASSERT_TRUE(store::store_record_put(p.host->store(), orchestrate::kRunKind, run.id, run.project,
                                      rec::write_value(run)));
  // Takes events strictly one by one. Since the group event must be the first one read, the
  // automation without a run is shown to have published nothing.
  const auto next = [&] { return hub.until([](const Json&) { return true; }); };
  p.second->events().emit(ev::Automation{"auto-1", std::nullopt});
  p.second->events().emit(ev::Group{"g-1"});
  p.second->events().emit(ev::Automation{"auto-1", "run-9"});
  Json group = next();
  // The number depends on how many events the hub has numbered before, so it is removed before the
  // comparison.
  group.erase("seq");
  EXPECT_EQ(group, Json({{"kind", "ext"}, {"name", "qiv:group"}, {"payload", {{"id", "g-1"}}}}));
  // Coming straight after the group event, this also shows that a group change brings no attention
  // event.
  const Json refreshed = next();
  EXPECT_EQ(refreshed["kind"], "sessions");
  EXPECT_EQ(refreshed["session"], "conv-9");
  EXPECT_TRUE(is_kind(next(), "attention"));
}

// Covers the part the watcher leaves out: watch_one returns at once on a text delta, so the
// orch_text read here can come from the forwarder alone.
TEST(ProjectForwarder, StreamedTextGoesOutUnnumberedAndTheForwarderFollowsTheSwitch) {
  TwoProjects p;
  ASSERT_TRUE(p.first && p.second);
  EXPECT_EQ(p.host->forwarded_project(), p.first->project().id);
  Collected hub(p.host->event_hub());

  p.first->events().emit(ev::Agent{"t1", "writer", runtime::event::TextDelta{"Hel"}});
  const Json text = hub.until_kind("orch_text");
  EXPECT_EQ(text, Json({{"kind", "orch_text"},
                        {"project", p.first->project().id},
                        {"task", "t1"},
                        {"agent", "writer"},
                        {"text", "Hel"}}))
      << "no seq";
  // Asks the hub for what it keeps for replay from the start; the text just read must not be among
  // it.
  auto kept = p.host->event_hub().events_after(0);
  ASSERT_TRUE(kept);
  for (const auto& event : *kept) EXPECT_NE((*event)["kind"], "orch_text") << "streamed text is never replayed";

  // The second project's events do not reach every page while the first is current.
  p.second->events().emit(ev::TaskResumed{"t9"});
  p.first->events().emit(ev::TaskResumed{"t1"});
  // The second project emitted first, yet the first forwarder view read must belong to the first
  // project, the current one.
  const Json first_view = hub.until(forwarder_view);
  EXPECT_EQ(first_view["event"]["project"], p.first->project().id);

  // From here the roles are swapped: t2 of the old project must not show up, and t8 of the new one
  // must.
  p.switch_to(p.second_chat);
  EXPECT_EQ(p.host->forwarded_project(), p.second->project().id);
  p.first->events().emit(ev::TaskResumed{"t2"});
  p.second->events().emit(ev::TaskResumed{"t8"});
  const Json second_view = hub.until(forwarder_view);
  EXPECT_EQ(second_view["event"]["project"], p.second->project().id) << "the old project's events stop at the switch";
  EXPECT_EQ(second_view["line"], "continues");

  p.host->close();
  EXPECT_EQ(p.host->forwarded_project(), std::nullopt) << "closing stops and joins the forwarder";
}

// Drives both loops directly on the test's thread with a small channel, so the lag is certain and
// does not depend on timing.
TEST(Watchers, ALagIsACoarseRefreshAndNothingIsFetchedAgain) {
  TwoProjects p;
  Collected hub(p.host->event_hub());
  // Room for 2 events while 5 are sent, so each receiver has missed 3 (t0 to t2) when it first
  // reads.
  interact::OrchEventChannel channel(2);
  auto watched = channel.subscribe();
  auto forwarded = channel.subscribe();
  for (int i = 0; i < 5; ++i) {
    channel.send(std::make_shared<const orchestrate::OrchEvent>(
        orchestrate::OrchEvent{0, 1, "elsewhere", ev::TaskResumed{"t" + std::to_string(i)}}));
  }
  // Closing before the loops run lets them work through what is left and return; otherwise the
  // direct calls below would wait for more events.
  channel.close();
  // The first item read is the lag, which gives the bare refresh. The two remaining events have no
  // open reference and derive nothing, so they publish nothing.
  orchestrator_event_watcher(p.host, watched, testing::no_orchestration(), {}, {});
  Json refresh = hub.until_kind("sessions");
  refresh.erase("seq");
  EXPECT_EQ(refresh, Json({{"kind", "sessions"}})) << "a bare refresh";

  // A hub of its own starts its numbering afresh, which is why the lag event is expected with seq
  // 1.
  HostEventHub own;
  auto rx = own.subscribe();
  project_event_forwarder(own, interact::Labels{}, forwarded, {});
  auto first = rx.try_recv();
  auto* lagged = std::get_if<HostEvent>(&first);
  ASSERT_TRUE(lagged);
  EXPECT_EQ(**lagged, Json({{"kind", "orch_lagged"}, {"missed", 3}, {"seq", 1}}));
}

// A links registry whose links are changed by the test.
struct WatchersScriptedLinks {
  // Declared before links so that it is built first and destroyed last, as the starter writes into
  // it.
  std::vector<std::pair<std::shared_ptr<interact::RuntimeLink>, std::shared_ptr<interact::LinkNotices>>> started;
  // The starter keeps the link and its notices and returns a task that does nothing, so a link's
  // status changes when the test calls set and not through a real connection.
  std::shared_ptr<interact::Links> links =
      std::make_shared<interact::Links>([this](auto link, auto notices) {
        started.emplace_back(std::move(link), std::move(notices));
        return spawn("idle-link-watcher", [](std::stop_token) {});
      });
  // Sends the change through the notices kept for that link, which is what wakes a subscribed
  // watcher. A name that was not added changes nothing.
  void set(std::string_view name, interact::LinkStatus status) {
    for (auto& [link, notices] : started) {
      if (link->name() == name) link->set_status(status, *notices);
    }
  }
};

// Sets up one route for each case of the pruning: a link that is down, one signed out, a place
// with no link and a route without a place. The first and the last stay.
TEST(LinkWatcher, AttentionFirstThenEveryHeldChatAndRouteWithRoutesOfRefusedOrUnknownPlacesPruned) {
  TwoProjects p;
  WatchersScriptedLinks scripted;
  scripted.links->add({"Studio", "https://studio.lan", "t"});
  scripted.links->add({"Attic", "https://attic.lan", "t"});
  // Both changes happen before the watcher subscribes, so they set the starting state and cause no
  // events in this test.
  scripted.set("Studio", interact::kLinkAnswering);
  scripted.set("Attic", interact::kLinkSignedOut);
  HeldChat held;
  held.session = "held-1";
  held.place = "Studio";
  held.runtime = "rt-studio";
  held.remote_project = "there";
  ASSERT_TRUE(store::store_record_put(p.host->store(), kHeldChatKind, held.session, held.project,
                                      rec::try_write_value(held).value()));
  {
    auto routes = resource_services(*p.host).routes.lock();
    const auto route = [](std::string project, std::string runtime, std::optional<std::string> place) {
      ProjectRoute r;
      r.project = std::move(project);
      r.runtime = std::move(runtime);
      r.place = std::move(place);
      return r;
    };
    (*routes)["r-studio"] = route("pa", "rt-studio", "Studio");
    (*routes)["r-attic"] = route("pb", "rt-attic", "Attic");
    (*routes)["r-gone"] = route("pc", "rt-gone", "Gone");
    (*routes)["r-here"] = route("pd", "rt-here", std::nullopt);
  }
  Collected hub(p.host->event_hub());
  // The subscription is made inside this call, so the change on the next line cannot slip past the
  // watcher. That single change causes one full round of events.
  ASSERT_TRUE(start_link_watcher(p.host, scripted.links));
  scripted.set("Studio", interact::kLinkNotAnswering);

  EXPECT_EQ(hub.until_kind("attention")["linked"], true);
  auto strip = [](Json e) {
    e.erase("seq");
    return e;
  };
  // Reads the hub directly, one event after another, so the order is tested as well: the held chat
  // must follow attention at once.
  const Json chat = strip(hub.reader.next());
  EXPECT_EQ(chat, Json({{"kind", "resource_connection"},
                        {"location", {{"runtime", "rt-studio"}, {"project", "there"}, {"session", "held-1"}}},
                        {"online", false},
                        {"place", "Studio"}}));
  // Routes follow the held chats, and r-here is expected before r-studio, the order of their keys.
  const Json here = strip(hub.reader.next());
  EXPECT_EQ(here["location"]["project"], "pd");
  EXPECT_EQ(here["place"], "") << "a route without place keeps the empty text";
  const Json studio = strip(hub.reader.next());
  EXPECT_EQ(studio["location"], Json({{"runtime", "rt-studio"}, {"project", "pa"}, {"session", ""}}));
  EXPECT_EQ(studio["online"], false) << "a link down leaves its routes, offline";
  // Pruning is finished before the first route event is published, so having read those events is
  // enough to find the table in its final state: 4 routes less r-attic and r-gone leaves 2.
  auto routes = resource_services(*p.host).routes.lock();
  EXPECT_EQ(routes->size(), 2U);
  EXPECT_FALSE(routes->contains("r-attic")) << "refused";
  EXPECT_FALSE(routes->contains("r-gone")) << "no link of that name";
}

}  // namespace
}  // namespace qiv::ui
