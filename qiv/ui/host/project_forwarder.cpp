/*
 * Carries events from an orchestrator's broadcast feed to the host's page hub, with at most one
 * followed project recorded in the slot. follow() subscribes and starts a thread; its loop sorts
 * each received item into a lag notice, a post, streamed text or a view. The slot's lock guards
 * the project id, the thread and the closed flag together, and a replaced thread is waited for
 * only after that lock is released.
 */
#include "qiv/ui/host/project_forwarder.hpp"

#include <utility>
#include <variant>

#include "qiv/interact/interaction/labels.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/post_forwarder.hpp"
#include "qiv/ui/host/event_lines.hpp"

namespace qiv::ui {

namespace ev = orchestrate::ev;

const runtime::event::TextDelta* agent_text_delta(const orchestrate::OrchEvent& event) {
  const auto* agent = std::get_if<ev::Agent>(&event.kind);
  return agent ? std::get_if<runtime::event::TextDelta>(&agent->event) : nullptr;
}

void project_event_forwarder(HostEventHub& hub, const ActivityLabels& labels, interact::OrchEventFeed& feed,
                             std::stop_token stop) {
  ArtifactNames names;  // kept for the forwarder's whole life
  for (;;) {
    auto next = feed.recv(stop);
    if (const auto* lag = std::get_if<recv::Lagged>(&next)) {
      hub.publish(page_event(OrchLagged{.missed = lag->missed}));
      continue;
    }
    const auto* event = std::get_if<interact::OrchEventPtr>(&next);
    if (!event) return;  // closed or stopped
    const orchestrate::OrchEvent& e = **event;
    if (std::holds_alternative<ev::Posted>(e.kind)) {
      // A post that gives no page event is dropped here; it does not fall through to the general
      // view.
      if (auto post = post_page_event(e)) hub.publish(std::move(*post));
    } else if (const auto* delta = agent_text_delta(e)) {
      const auto& agent = std::get<ev::Agent>(e.kind);
      hub.send_unnumbered(
          page_event(OrchText{.project = e.project, .task = agent.task, .agent = agent.agent, .text = delta->text}));
    } else {
      hub.publish(orch_event_view(e, labels, names));
    }
  }
}

void ProjectForwarder::follow(const std::shared_ptr<orchestrate::Orchestrator>& orch,
                              const std::shared_ptr<HostEventHub>& hub, const ActivityLabels& labels) {
  std::optional<Thread> ended;
  {
    auto slot = slot_.lock();
    if (slot->closed) return;
    // Compared by project id, not by pointer: another orchestrator object for the same project
    // leaves the old subscription in place.
    if (slot->project && orch && *slot->project == orch->project().id) return;
    if (slot->project) {
      if (slot->task) slot->task->request_stop();
      ended = std::exchange(slot->task, std::nullopt);
      slot->project.reset();
    }
    if (orch) {
      slot->project = orch->project().id;
      slot->task = spawn("qiv-project-forwarder",
                         [hub, labels, feed = orch->events().subscribe()](std::stop_token stop) mutable {
                           project_event_forwarder(*hub, labels, feed, std::move(stop));
                         });
    }
  }
  // `ended` joins here, outside the slot's lock.
}

void ProjectForwarder::close() {
  std::optional<Thread> ended;
  {
    auto slot = slot_.lock();
    // Set under the lock that follow() checks: a racing follow() either finishes first and has its
    // thread taken here, or sees the flag and starts none.
    slot->closed = true;
    slot->project.reset();
    ended = std::exchange(slot->task, std::nullopt);
  }
}

std::optional<std::string> ProjectForwarder::project() const { return slot_.lock()->project; }

}  // namespace qiv::ui
