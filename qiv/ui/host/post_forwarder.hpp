// The orchestrators' events reaching the pages as they are made, so that
// the agents and tasks a page shows follow the work without a reload:
//   - a `posted` event is published as {"kind":"post","session":…,
//     "post":{the Post}}; the page shows a post of the chat in front of it
//     at once, and a reload reads the same post from the chat's stored posts;
//   - an agent's streamed text goes out unnumbered as {"kind":"orch_text",
//     project, task, agent, text};
//   - every other event is published as the view `view` builds of it
//     ({"kind":"orch", event, line, tone, activity}); with no view, only posts
//     go out;
//   - events the feed lost are announced as {"kind":"orch_lagged","missed":n},
//     so a page reads again what it shows.
//
//   start_post_forwarder(host, engine->orchestration().subscribe(), view);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/relay.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

// The page event of a `posted` orchestrator event; none for any other event
// (or a post that cannot be written).
std::optional<Json> post_page_event(const orchestrate::OrchEvent& event);

// The page event of an agent's streamed text; none for any other event.
std::optional<Json> agent_text_page_event(const orchestrate::OrchEvent& event);

// The page event of any other orchestrator event; none when it has none.
using OrchPageView = std::function<std::optional<Json>(const orchestrate::OrchEvent&)>;

// Publishes the events of `feed` as above until it closes or `stop` is asked.
void forward_posts(HostEventHub& hub, interact::OrchEventFeed& feed, std::stop_token stop, const OrchPageView& view = {});

// Runs forward_posts as a task of the host; false after the host closed.
bool start_post_forwarder(const std::shared_ptr<Host>& host, interact::OrchEventFeed feed, OrchPageView view = {});

}  // namespace qiv::ui
