// A task's whole history as the orchestrator's event log holds it: the events
// that name the task and the delegations made from it, in log order, each
// beside its JSON form.
//
//   auto events = QIV_TRY(task_events(orch, "t-1"));   // the store's error text
//   for (const TaskEvent& e : *events) use(e.event.at_ms, e.json["type"]);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/interact/limits.hpp"
#include "qiv/orchestrate/state/event.hpp"

namespace qiv::orchestrate {
class Orchestrator;
}

namespace qiv::interact {

struct TaskEvent {
  orchestrate::OrchEvent event;
  Json json;
};

[[nodiscard]] std::expected<std::vector<TaskEvent>, std::string> task_events(orchestrate::Orchestrator& orch,
                                                                             std::string_view task);

// The member of an event's JSON form that names the agent the event
// concerns, by the event's type; none for the types that concern no one agent.
std::optional<std::string_view> event_agent_member(std::string_view type);

}  // namespace qiv::interact
