// The page's feed texts of orchestrator events: the event's one line
// (qiv/interact/interaction/event_line.hpp) with its tone, and for an agent
// event the activity line its harness event describes.
//
//   FeedText text = orch_feed_text(json);      // line, tone, activity; null where none
//   Json view = orch_event_view(event, table);  // {"kind":"orch", event, line, tone, activity}
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"

#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/views/activity.hpp"

namespace qiv::ui {

// The texts a feed entry shows for one orchestrator event (its JSON form);
// each null when the event has none.
struct FeedText {
  Json line;
  Json tone;
  Json activity;
};

// The feed texts of an orchestrator event's JSON form; all null for one that
// does not read.
FeedText orch_feed_text(const Json& event);

// The page form of one orchestrator event: {"kind": "orch", "event": its
// JSON form, "line", "tone", "activity"}, the texts as `text` gives them.
Json orch_event_view(const Json& event, const FeedText& text);

// The same for an event as the orchestrator sends it. An agent event's
// activity labels its tool calls with `labels` (the host's) and may read
// `names` (artifact id -> name), which a long-lived listener keeps from one
// event to the next. An event that does not write has its envelope alone as
// `event` and no texts.
Json orch_event_view(const orchestrate::OrchEvent& event, const ActivityLabels& labels, ArtifactNames& names);
// The same as its record, for a sender that names the reference it is for.
OrchView orch_view_of(const orchestrate::OrchEvent& event, const ActivityLabels& labels, ArtifactNames& names);

// The views of the events (their JSON forms) that have a line or an
// activity to show, in order; the others are dropped.
std::vector<Json> keep_shown_event_views(const std::vector<Json>& events,
                                         const std::function<FeedText(const Json&)>& feed_text);

}  // namespace qiv::ui
