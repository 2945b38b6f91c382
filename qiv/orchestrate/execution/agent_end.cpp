/*
 * Terminates an agent, then discards the schedules that name it, and installs that sequence as the
 * schedule tool's way of ending an agent.
 */
#include "qiv/orchestrate/execution/agent_end.hpp"

#include <string>
#include <vector>

#include "qiv/orchestrate/execution/live_elsewhere.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/state/general_lanes.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/schedules.hpp"

namespace qiv::orchestrate {

std::expected<void, OrchError> end_agent(Orchestrator& orch, std::string_view agent, std::stop_token stop) {
  QIV_TRY(agent_live_elsewhere_check(orch, agent));
  QIV_TRY(terminate_agent(orch, agent));

  // The ids are gathered before the first discard, so nothing is removed while the list is walked.
  std::vector<std::string> schedules;
  for (const auto& schedule : orch.schedules().list())
    if (schedule.agent == agent) schedules.push_back(schedule.id);
  for (const auto& id : schedules) {
    // The lock is asked for anew for each schedule. A stop during a later wait leaves the earlier
    // schedules discarded and the rest in place.
    auto held = orch.schedules().lock().acquire(stop);
    if (!held) return std::unexpected(orch_refusal("the schedule operation was stopped"));
    // None: removed meanwhile, which is what was wanted.
    QIV_TRY(schedule_discard(orch, id));
  }
  return {};
}

void with_schedule_agent_end(ScheduleToolServices& services) {
  services.end_agent = [](Orchestrator& orch, const std::string& agent) { return end_agent(orch, agent); };
}

}  // namespace qiv::orchestrate
