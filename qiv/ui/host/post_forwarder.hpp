// Posts reaching the page as they are made: every `posted` event of the
// orchestrators is published to all pages as {"kind":"post","session":…,
// "post":{the Post}}, numbered by the hub like every other page event. The
// page shows a post of the chat in front of it at once; a reload reads the
// same post from the chat's stored posts.
//
//   start_post_forwarder(host, engine->orchestration().subscribe());
#pragma once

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

// Publishes the post events of `feed` until it closes or `stop` is asked;
// missed events are passed over (the stored posts still hold them).
void forward_posts(HostEventHub& hub, interact::OrchEventFeed& feed, std::stop_token stop);

// Runs forward_posts as a task of the host; false after the host closed.
bool start_post_forwarder(const std::shared_ptr<Host>& host, interact::OrchEventFeed feed);

}  // namespace qiv::ui
