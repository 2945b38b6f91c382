// The host's background watchers, which turn orchestrator events and link
// changes into page events.
//
// - The orchestrator event watcher follows every open project: each event
//   (but an agent's streamed text) goes as an "orch" view to every page
//   reference open on that project's orchestrator ("orch" or "*"), with the
//   reference's `session` and `ref`; then come the derived events: "sessions"
//   of the agent whose conversations changed, "qiv:group", "approval_closed"
//   and "attention". A lag is one bare {"kind":"sessions"}.
// - The project forwarder (qiv/ui/host/project_forwarder.hpp) carries the
//   current chat's project's streamed text, which this watcher leaves out.
// - The link watcher republishes, on every change of the links, that
//   attention may have changed there and the connection state of every held
//   chat and project route, pruning the routes of refused or unknown places.
//
// Each watcher is a host task holding a weak reference to the host, locked
// for one item at a time; it ends when its feed closes, the host is gone, or
// the host closes.
//
//   start_orchestrator_watcher(host, orchestration, hooks);
//   start_link_watcher(host, links);
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "qiv/core/broadcast.hpp"
#include "qiv/core/records/post.hpp"
#include "qiv/ui/host/project_forwarder.hpp"  // OrchEventReceiver

namespace qiv::interact {
class Links;
struct LinkNotice;
struct Orchestration;
}  // namespace qiv::interact

namespace qiv::ui {

class Host;

// What the orchestrator watcher hands to other parts; each skipped when
// absent.
struct WatcherHooks {
  // A message post of a session, for the agent groups whose threads hold it;
  // the hook runs its own task and the watcher does not wait for it.
  std::function<void(const std::shared_ptr<Host>&, std::string session, Post post)> group_relay;
  // The attention list may have changed: the notice service's nudge.
  std::function<void(const std::shared_ptr<Host>&)> attention_nudge;
};

// The watcher's loop over `feed`, until it closes, `stop` is asked or the
// host is gone.
void orchestrator_event_watcher(const std::weak_ptr<Host>& host, OrchEventReceiver& feed,
                                const interact::Orchestration& orchestration, const WatcherHooks& hooks,
                                std::stop_token stop);

// Runs the watcher as a task of the host on the orchestration's feed,
// subscribed now; false after the host closed.
bool start_orchestrator_watcher(const std::shared_ptr<Host>& host, interact::Orchestration orchestration,
                                WatcherHooks hooks = {});

// The link watcher's loop over `notices`, until they close, `stop` is asked
// or the host is gone.
void link_watcher(const std::weak_ptr<Host>& host, const interact::Links& links,
                  BroadcastReceiver<interact::LinkNotice>& notices, std::stop_token stop);

// Runs the link watcher as a task of the host, subscribed now; false after
// the host closed.
bool start_link_watcher(const std::shared_ptr<Host>& host, std::shared_ptr<interact::Links> links);

}  // namespace qiv::ui
