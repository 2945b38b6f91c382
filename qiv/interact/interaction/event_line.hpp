// The one-line text of an orchestrator event: "created: …", "delegated t2 to
// writer", "budget exceeded: …", each with a tone, or nothing for the kinds
// no list shows (automation, agent_spawned, agent_state, session, group, and
// an agent's rules event). An agent event's line is the call summary line of
// its harness event.
//
//   if (auto line = orch_event_line(event.kind)) row(line->text, line->tone);
#pragma once

#include <optional>
#include <string>

#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/orchestrate/state/event.hpp"

namespace qiv::interact {

struct EventLine {
  std::string text;
  orchestrate::Tone tone = orchestrate::Tone::normal;
  friend bool operator==(const EventLine&, const EventLine&) = default;
};

std::optional<EventLine> orch_event_line(const orchestrate::EventKind& kind);

}  // namespace qiv::interact
