/*
 * Runs two loops as host tasks that turn feed items into page events. An orchestrator event goes
 * out first as a view to the references open on its project, then as its derived events, and last,
 * when the derived step returns true, as an attention nudge and event. The link loop does not look
 * at what a notice says; it publishes the present state of held chats and routes again. Both loops
 * own their subscription and take a strong reference to the host after an item has arrived, so a
 * waiting watcher does not keep the host alive.
 */
#include "qiv/ui/resources/watchers.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "qiv/core/log.hpp"
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/ui/host/held_chat.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/project_forwarder.hpp"
#include "qiv/ui/views/run_read.hpp"
#include "qiv/ui/host/event_lines.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

namespace {

namespace ev = orchestrate::ev;

constexpr std::string_view kLogTarget = "qiv_ui::host";

// The agent whose conversation sessions the event changed, if any.
std::optional<std::string> agent_with_new_sessions(const orchestrate::OrchEvent& event,
                                                   const interact::Orchestration& orchestration) {
  if (const auto* e = std::get_if<ev::AgentSpawned>(&event.kind)) return e->agent;
  if (const auto* e = std::get_if<ev::AgentState>(&event.kind)) return e->agent;
  if (const auto* e = std::get_if<ev::TaskCreated>(&event.kind)) return e->owner;
  // A finish is matched by its task id, so the owner comes from the first orchestrator whose tasks
  // contain it. A task that none of them knows falls through to nullopt, and no sessions event is
  // published.
  if (const auto* e = std::get_if<ev::TaskFinished>(&event.kind)) {
    for (const auto& orch : orchestration.orchestrators()) {
      if (auto task = orch->tasks().get(e->task)) return task->owner;
    }
  }
  return std::nullopt;
}

// Builds one view per open reference rather than one shared view, because session and ref differ
// between them. With no reference open on the project the loop does nothing.
void publish_orch_views(Host& host, const orchestrate::OrchEvent& event) {
  const ActivityLabels& labels = turn_services_of(host).labels;
  ResourceRegistry& registry = resource_services(host).registry;
  std::vector<ResourceRef> refs = registry.watchers_of({ResourceKind::project, event.project, "orch"});
  for (const ResourceRef& ref : refs) {
    ArtifactNames names;  // a new table for every view
    OrchView view = orch_view_of(event, labels, names);
    view.session = ref.location.session;
    view.ref = rec::write_value(ref);
    host.publish_event(page_event(view));
  }
}

// Steps 4 to 9 of one event: the derived page events. Whether the attention
// list may have changed.
bool publish_derived(const std::shared_ptr<Host>& host, const orchestrate::OrchEvent& event,
                     const interact::Orchestration& orchestration, const WatcherHooks& hooks) {
  // This step does not return, so one event can give both a sessions refresh and what a later
  // branch adds. TaskCreated with owner writer in project p1 refreshes agent:p1:writer and then
  // reports no attention; TaskFinished can refresh its owner and still report attention.
  if (auto agent = agent_with_new_sessions(event, orchestration)) {
    host->publish_event(page_event(SessionsEvent{.session = "agent:" + event.project + ":" + *agent}));
  }
  // Returning false keeps a group change from causing an attention refresh.
  if (const auto* group = std::get_if<ev::Group>(&event.kind)) {
    host->event_hub().publish_ext("qiv:group", Json{{"id", group->group}});
    return false;
  }
  if (const auto* posted = std::get_if<ev::Posted>(&event.kind)) {
    // The relay gets message posts alone, but a post of another kind, such as a result, still
    // returns true below.
    if (posted->post.kind == PostKind::message && hooks.group_relay) {
      hooks.group_relay(host, posted->session, posted->post);
    }
    return true;
  }
  if (const auto* answered = std::get_if<ev::Answered>(&event.kind)) {
    host->publish_event(page_event(ApprovalClosed{.id = answered->question}));
    return true;
  }
  if (const auto* automation = std::get_if<ev::Automation>(&event.kind)) {
    // Without a run there is no conversation to refresh, so the event ends with its views.
    if (!automation->run) return false;
    auto run = automation_run_read(host->store(), *automation->run);
    // A failed read is logged and a run that is not in the store is passed over. Both still return
    // true, so the attention list is refreshed even when the conversation is unknown.
    if (!run) {
      log::error(kLogTarget, "could not refresh execution attention", {{"error", run.error().full_text()}});
    } else if (*run) {
      host->publish_event(page_event(SessionsEvent{.session = (*run)->conversation}));
    }
    return true;
  }
  return std::holds_alternative<ev::TaskQueued>(event.kind) || std::holds_alternative<ev::Asked>(event.kind) ||
         std::holds_alternative<ev::TaskFinished>(event.kind);
}

// The order matters to readers of the page events: views, derived events, then attention. The
// nudge is called before the attention event is published.
void watch_one(const std::shared_ptr<Host>& host, const orchestrate::OrchEvent& event,
               const interact::Orchestration& orchestration, const WatcherHooks& hooks) {
  if (agent_text_delta(event)) return;  // the project forwarder carries streamed text
  publish_orch_views(*host, event);
  if (!publish_derived(host, event, orchestration, hooks)) return;
  if (hooks.attention_nudge) hooks.attention_nudge(host);
  host->publish_event(page_event(AttentionEvent{}));
}

Json connection_event(std::string runtime, std::string project, std::string session, bool online, std::string place) {
  const ResourceLocation location{std::move(runtime), std::move(project), std::move(session)};
  return page_event(ResourceConnection{.location = rec::write_value(location), .online = online, .place = std::move(place)});
}

// Publishes the whole state instead of the one change, so running it twice or after missed notices
// gives the same picture. Held chats go first, then the routes that survive pruning.
void republish_links(Host& host, const interact::Links& links) {
  host.publish_event(page_event(AttentionEvent{.linked = true}));
  const auto online = [&](std::string_view place) { return links.status(place) == interact::kLinkAnswering; };
  for (HeldChat& chat : held_chats_list(host.store(), std::nullopt)) {
    // Read before the call below, which moves chat.place away.
    const bool up = online(chat.place);
    host.publish_event(connection_event(std::move(chat.runtime), std::move(chat.remote_project),
                                        std::move(chat.session), up, std::move(chat.place)));
  }
  // The surviving routes are copied out so that the lock is released before their events are
  // published.
  std::vector<ProjectRoute> kept;
  {
    auto routes = resource_services(host).routes.lock();
    std::erase_if(*routes, [&](const auto& entry) {
      // A route without a place depends on no link, so it is not pruned here.
      if (!entry.second.place) return false;
      // A link that is merely not answering keeps its routes, which are then published with online
      // false.
      const interact::LinkStatus status = links.status(*entry.second.place);
      return status == interact::kNoLink || status == interact::kLinkSignedOut;
    });
    for (const auto& [id, route] : *routes) kept.push_back(route);
  }
  for (ProjectRoute& route : kept) {
    std::string place = route.place.value_or("");
    const bool up = online(place);
    host.publish_event(connection_event(std::move(route.runtime), std::move(route.project), "", up, std::move(place)));
  }
}

}  // namespace

void orchestrator_event_watcher(const std::weak_ptr<Host>& weak, interact::OrchEventFeed& feed,
                                const interact::Orchestration& orchestration, const WatcherHooks& hooks,
                                std::stop_token stop) {
  for (;;) {
    auto next = feed.recv(stop);
    const auto* event = std::get_if<interact::OrchEventPtr>(&next);
    // A lag passes this test with event null and is handled below as a bare sessions refresh,
    // since the missed events cannot be told one by one.
    if (!event && !std::holds_alternative<recv::Lagged>(next)) return;  // closed or stopped
    auto host = weak.lock();
    if (!host) return;
    if (event) {
      watch_one(host, **event, orchestration, hooks);
    } else {
      host->publish_event(page_event(SessionsEvent{}));
    }
  }
}

bool start_orchestrator_watcher(const std::shared_ptr<Host>& host, interact::Orchestration orchestration,
                                WatcherHooks hooks) {
  // The feed is subscribed while the captures are built, before the task runs, so events sent in
  // between wait in it. The lambda is mutable because recv and the moves change its captures.
  return host->spawn_task("qiv-orch-watcher", [weak = std::weak_ptr<Host>(host), feed = orchestration.subscribe(),
                                               orchestration, hooks = std::move(hooks)](std::stop_token stop) mutable {
    orchestrator_event_watcher(weak, feed, orchestration, hooks, std::move(stop));
  });
}

void link_watcher(const std::weak_ptr<Host>& weak, const interact::Links& links,
                  BroadcastReceiver<interact::LinkNotice>& notices, std::stop_token stop) {
  for (;;) {
    auto next = notices.recv(stop);
    // A lag is treated like a notice: the current state is read afresh, so nothing is lost by
    // missing some.
    if (!std::holds_alternative<interact::LinkNotice>(next) && !std::holds_alternative<recv::Lagged>(next)) return;
    auto host = weak.lock();
    if (!host) return;
    republish_links(*host, links);
  }
}

bool start_link_watcher(const std::shared_ptr<Host>& host, std::shared_ptr<interact::Links> links) {
  if (!links) return false;
  // The task owns a share of links, which keeps the reference passed to the loop valid until the
  // loop ends.
  return host->spawn_task("qiv-link-watcher", [weak = std::weak_ptr<Host>(host), notices = links->subscribe(),
                                               links](std::stop_token stop) mutable {
    link_watcher(weak, *links, notices, std::move(stop));
  });
}

}  // namespace qiv::ui
