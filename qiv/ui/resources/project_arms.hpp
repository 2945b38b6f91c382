// The arms that read a project's work: its working folder (workspace), its
// agents, its orchestrator's event feed (orch_events) and one task with its
// events (task_trace, task).
//
// Feeds and timelines take their event texts from ResourceServices::feed_text.
// A task's timeline and feed keep their last 2,000 entries.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::orchestrate {
struct AgentRecord;
}

namespace qiv::runtime {
struct ActionDescriptor;
}

namespace qiv::ui {

class Host;

[[nodiscard]] CallResult run_project_arm(const ArmContext& arm, const ResourceContext& cx);

// One entry of a task's timeline {seq, at_ms, agent, line, tone, event}, for
// an event whose digest has a line; none for one without. `agent` is the
// member of the event that names the agent it concerns (a delegation's
// from_agent, a message's from, a new task's owner, else its agent for the
// types about one agent), null for the other types.
std::optional<Json> task_timeline_entry(const FeedText& text, const Json& event);

// The agents that can take part on a board {name, role, state}, in the order
// given; terminated agents are left out.
Json board_member_entries(const std::vector<orchestrate::AgentRecord>& agents);

// The actions a chat's tools offer {name, summary, risk, input_schema,
// auto_eligible, person_only, ask_each_time}, by the bytes of their names.
Json tool_entries(std::vector<runtime::ActionDescriptor> actions);

}  // namespace qiv::ui
