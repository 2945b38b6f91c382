/*
 * Decides from the task table whether an ended task's result goes back as mail, rejecting step by
 * step before the report is built.
 */
#include "qiv/orchestrate/state/handoff_mail.hpp"

#include "qiv/orchestrate/records/task_mail.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"

namespace qiv::orchestrate {

std::optional<std::pair<std::string, Mail>> handoff_result_mail(
    const TaskTable& tasks, const TaskRecord& ended, std::uint64_t at_ms) {
  const auto* from = std::get_if<AgentOrigin>(&ended.origin);
  if (!from || !ended.handoff_key || is_unfinished(ended.state)) return std::nullopt;
  auto it = tasks.find(from->task);
  if (it == tasks.end()) return std::nullopt;
  const auto& origin = it->second.record;
  if (!std::holds_alternative<ExternalOrigin>(origin.origin)) return std::nullopt;
  const bool plain_person_task = origin.person && !origin.group_turn && !origin.reply && !origin.run &&
                                 !origin.schedule && !origin.conversation && !origin.submission && !origin.item &&
                                 !origin.report_to;
  // A continuation qualifies by itself; the plain-task conditions, including the one on
  // `report_to`, don't apply to it.
  if (!origin.continues && !plain_person_task) return std::nullopt;
  // The origin task's thread is passed on, so the report belongs to the conversation that handed
  // the work off.
  auto mail = task_report_mail(ended, origin.thread, at_ms);
  if (!mail) return std::nullopt;
  return std::pair{from->agent, std::move(*mail)};
}

}  // namespace qiv::orchestrate
