// The one-line texts of orchestrator events and the page's feed texts built
// on them: "created: …", "delegated t2 to writer", "budget exceeded: …", each
// with a tone, or nothing for the kinds the page does not list (automation,
// agent_spawned, agent_state, session, group, and an agent's rules event).
// An agent event's line is the call summary line of its harness event, and
// its activity the activity line that event describes.
//
//   auto line = orch_event_line(event.kind);   // optional {text, tone}
//   FeedText text = orch_feed_text(json);      // line, tone, activity; null where none
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

struct EventLine {
  std::string text;
  orchestrate::Tone tone = orchestrate::Tone::normal;
  friend bool operator==(const EventLine&, const EventLine&) = default;
};

std::optional<EventLine> orch_event_line(const orchestrate::EventKind& kind);

}  // namespace qiv::ui
