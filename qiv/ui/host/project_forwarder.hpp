// The project forwarder: follows the current chat's project alone and
// publishes to every page: "orch" views, "post" for posts and "orch_text"
// for streamed text, which goes out unnumbered. A lag is
// {"kind":"orch_lagged","missed":n}. Host::refresh_chat_view keeps,
// replaces or stops it through the host's ProjectForwarder slot.
//
//   forwarder.follow(session.orchestrator(), hub, labels);
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "qiv/core/broadcast.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/ui/host/event_hub.hpp"

namespace qiv::orchestrate {
class Orchestrator;
struct OrchEvent;
}  // namespace qiv::orchestrate
namespace qiv::interact {
class Labels;
}  // namespace qiv::interact
namespace qiv::runtime::event {
struct TextDelta;
}  // namespace qiv::runtime::event

namespace qiv::ui {

// An orchestrator's event feed (interact::OrchEventFeed), named here without
// the orchestrator's header.
using OrchEventReceiver = BroadcastReceiver<std::shared_ptr<const orchestrate::OrchEvent>>;

// The streamed text of an agent event, if it is one.
const runtime::event::TextDelta* agent_text_delta(const orchestrate::OrchEvent& event);

// The project forwarder's loop over `feed`, until it closes or `stop`; tool
// calls in the views are labelled with `labels`.
void project_event_forwarder(HostEventHub& hub, const interact::Labels& labels, OrchEventReceiver& feed,
                             std::stop_token stop);

// The slot of the one project forwarder a host runs.
class ProjectForwarder {
 public:
  ProjectForwarder() = default;
  ProjectForwarder(const ProjectForwarder&) = delete;
  ProjectForwarder& operator=(const ProjectForwarder&) = delete;
  ~ProjectForwarder() { close(); }

  // The same project keeps the running forwarder (or the record of one
  // whose feed closed); another project, or none, stops it, and an
  // orchestrator given then starts a new one on its events from now on.
  void follow(const std::shared_ptr<orchestrate::Orchestrator>& orch, const std::shared_ptr<HostEventHub>& hub,
              const interact::Labels& labels);
  // Stops the forwarder; later follows start none.
  void close();
  // The project followed, if any.
  std::optional<std::string> project() const;

 private:
  struct Slot {
    std::optional<std::string> project;
    std::optional<Thread> task;
    bool closed = false;
  };
  mutable Guarded<Slot> slot_{"project forwarder"};
};

}  // namespace qiv::ui
