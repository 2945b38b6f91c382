/*
 * Reads the orchestrator's event log page by page from the start and keeps the events that concern
 * one task, each with its JSON form. The match is made on the JSON members, so one test serves
 * events of different types. event_agent_member is the companion lookup that tells which member of
 * such a JSON form to read for the agent.
 */
#include "qiv/interact/interaction/task_events.hpp"

#include <algorithm>
#include <iterator>

#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::interact {

std::expected<std::vector<TaskEvent>, std::string> task_events(orchestrate::Orchestrator& orch,
                                                               std::string_view task) {
  std::vector<TaskEvent> kept;
  std::uint64_t after = 0;
  for (;;) {
    auto page = orchestrate::orch_events_after(orch.store(), orch.event_stream(), after, kTaskEventPage);
    if (!page) return std::unexpected(page.error().full_text());
    if (page->empty()) return kept;
    // Taken before the loop below moves events out of the page. The next read starts after this
    // number, and an empty page ends the history.
    after = page->back().seq;
    for (orchestrate::OrchEvent& event : *page) {
      auto value = orchestrate::write_orch_event(event);
      if (!value) return std::unexpected(value.error().message);
      const bool names_task = value->contains("task") && (*value)["task"] == task;
      // A delegation belongs to the task it was made from even when its own task member names
      // another.
      const bool delegated_from =
          (*value)["type"] == "delegated" && value->contains("from_task") && (*value)["from_task"] == task;
      if (names_task || delegated_from) kept.push_back({std::move(event), std::move(*value)});
    }
  }
}

std::optional<std::string_view> event_agent_member(std::string_view type) {
  static constexpr std::string_view own_agent[] = {"agent_spawned",     "agent_state", "session",
                                                   "task_started",      "asked",       "agent",
                                                   "artifact_produced", "scheduled",   "schedule_changed"};
  if (type == "delegated") return "from_agent";
  if (type == "message") return "from";
  if (type == "task_created") return "owner";
  if (std::ranges::find(own_agent, type) != std::end(own_agent)) return "agent";
  return std::nullopt;
}

}  // namespace qiv::interact
