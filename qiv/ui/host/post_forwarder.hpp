// Posts reaching the page as they are made: a `posted` event of the current
// project is published to all pages (by the project forwarder, watchers.hpp)
// as {"kind":"post","session":…,"post":{the Post}}, numbered by the hub like
// every other page event. The page shows a post of the chat in front of it
// at once; a reload reads the same post from the chat's stored posts.
//
//   if (auto page_event = post_page_event(event)) hub.publish(std::move(*page_event));
#pragma once

#include <optional>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/relay.hpp"
#include "qiv/orchestrate/state/event.hpp"

namespace qiv::ui {

// The page event of a `posted` orchestrator event; none for any other event
// (or a post that cannot be written).
std::optional<Json> post_page_event(const orchestrate::OrchEvent& event);

}  // namespace qiv::ui
