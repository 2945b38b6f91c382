// The schedule tools of the agents: `agents.schedule` makes a schedule, or
// changes, resumes or runs now one that exists; `agents.unschedule` pauses or
// stops one. A call works only through the orchestrator's operations and
// keeps nothing between calls.
//
// A call from a chat (the context names a `chat_agent`) may schedule work
// only for that agent or an agent of its own, sees only its own schedules,
// keeps at most ten, and each of them runs at most once an hour: the next 51
// runs of a new or changed timing are looked at, not just the first two.
//
//   ScheduleToolContext context{orch, chat, zone, chat_agent, false};
//   auto answer = schedule_tool_call(context, services, "agents.schedule", input);
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/runtime/engine/descriptor.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kScheduleToolLog = "qiv_orchestrate::tools";
inline constexpr std::size_t kChatScheduleLimit = 10;
inline constexpr std::string_view kScheduleAction = "agents.schedule";

struct ScheduleToolContext {
  std::shared_ptr<Orchestrator> orchestrator;
  std::optional<std::string> chat;        // the conversation of the calling turn
  std::optional<std::string> time_zone;   // the zone a call naming none uses
  std::optional<std::string> chat_agent;  // the agent whose own chat this is
  bool auto_approve = false;
};

// What the tool uses of the orchestrator's operations beyond the schedule
// ones.
struct ScheduleToolServices {
  // Run now.
  ScheduleDispatchServices runs;
  // Ends an agent, with every schedule that names it.
  std::function<std::expected<void, OrchError>(Orchestrator&, const std::string& agent)> end_agent;
  // Makes the agent a new schedule's runs go to; the caller holds the
  // creation lock.
  std::function<std::expected<AgentRecord, OrchError>(Orchestrator&, AgentSpec spec)> make_agent;
};

[[nodiscard]] std::expected<Json, ToolError> schedule_tool_call(const ScheduleToolContext& context,
                                                                const ScheduleToolServices& services,
                                                                std::string_view action, const Json& input);

// The timing an `agents.schedule` input names, `default_zone` when it names
// no zone; none when it gives none of every_minutes, at and cron. Nothing
// is checked here.
std::optional<When> schedule_input_timing(const Json& input, const std::optional<std::string>& default_zone);

// The schedules the caller may see and act on, in the listing's order.
std::vector<ScheduleRecord> visible_schedules(const ScheduleToolContext& context);
// schedules_text of the visible schedules.
std::string visible_schedules_text(const ScheduleToolContext& context);
// "Agents: {name} ({role}); ...." or "There are no agents yet; create one
// first.", terminated agents left out.
std::string agents_text(Orchestrator& orch);
// A free name from the first three words of three bytes or more of the
// objective: "send-the-weekly", then "send-the-weekly-2", ...; "scheduled"
// when there is no such word.
std::string schedule_agent_name(Orchestrator& orch, std::string_view objective);

// The descriptors of `agents.schedule` (when offer_schedule) and
// `agents.unschedule` (when offer_unschedule), in that order; the summaries
// are made afresh on each call.
std::vector<runtime::ActionDescriptor> schedule_tool_descriptors(const ScheduleToolContext& context,
                                                                 bool offer_schedule, bool offer_unschedule);
// The texts of the moment those summaries end on: the "Today:" line of
// agents.schedule and the visible schedules of agents.unschedule.
struct ScheduleTexts {
  std::string today;
  std::string schedules;
};
// The same descriptors ending on the texts given, read of the context
// beforehand; nothing else of them changes from one call to the next.
std::vector<runtime::ActionDescriptor> schedule_tool_descriptors(const ScheduleToolContext& context,
                                                                 bool offer_schedule, bool offer_unschedule,
                                                                 const ScheduleTexts& texts);

// "Today: {Wed 2026-10-07} ({zone})." in the context's zone, or the
// computer's; "local time" for a zone without a name.
std::string schedule_today_line(const ScheduleToolContext& context);

}  // namespace qiv::orchestrate
