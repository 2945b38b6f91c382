// The bodies of the commands a chat with an orchestrator adds: /agents,
// /agent, /task, /schedules and /board. They read the orchestrator's graph,
// event log, schedules and boards, and change things only through
// orchestrate::run_command.
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/commands/orchestration_views.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/work/board_queries.hpp"

namespace qiv::interact {

namespace {

Reply single_agent() { return reply_of(line_report(std::string(kSingleAgent), Tone::muted)); }

// The chat knows no agent programs yet, so "agent:" models read
// "Unavailable".
constexpr const std::vector<AgentProgram>* kNoPrograms = nullptr;

// A parsed command goes to the orchestrator; a refused argument is a warning
// line and reaches no one; the orchestrator's refusal fails the command.
std::expected<Reply, std::string> run_orchestrator_command(Interaction& session, ParsedCommand parsed,
                                                           std::stop_token stop) {
  const auto& orch = session.orchestrator();
  if (!orch) return single_agent();
  if (auto* refusal = std::get_if<std::string>(&parsed)) return reply_of(line_report(std::move(*refusal), Tone::warning));
  auto outcome = orchestrate::run_command(*orch, std::get<orchestrate::OrchestrationCommand>(std::move(parsed)), std::move(stop));
  if (!outcome) return std::unexpected(outcome.error().full_text());
  return reply_of(command_outcome_view(*outcome));
}

}  // namespace

std::expected<Reply, std::string> agents_command(Interaction& session, std::string_view args, std::stop_token) {
  const auto& orch = session.orchestrator();
  if (!orch) return single_agent();
  const model::SharedLaneTable lanes = session.runtime().runtime().lanes;
  auto graph = orchestration_graph(*orch, lanes.get());
  if (!graph) return std::unexpected(std::move(graph).error());
  const std::string_view id = trim_unicode_whitespace(args);
  if (id.empty()) return reply_of(orchestration_overview(*graph, kNoPrograms));
  auto events = task_events(*orch, id);
  if (!events) return std::unexpected(std::move(events).error());
  return reply_of(task_detail_view(graph->graph, id, *events, kNoPrograms));
}

std::expected<Reply, std::string> agent_command(Interaction& session, std::string_view args, std::stop_token stop) {
  if (!session.orchestrator()) return single_agent();
  return run_orchestrator_command(session, parse_agent_command(args), std::move(stop));
}

std::expected<Reply, std::string> task_command(Interaction& session, std::string_view args, std::stop_token stop) {
  if (!session.orchestrator()) return single_agent();
  return run_orchestrator_command(session, parse_task_command(args), std::move(stop));
}

std::expected<Reply, std::string> schedules_command(Interaction& session, std::string_view args, std::stop_token stop) {
  const auto& orch = session.orchestrator();
  if (!orch) return single_agent();
  if (trim_unicode_whitespace(args).empty()) {
    std::vector<orchestrate::ScheduleStatusRow> rows;
    for (const auto& schedule : orchestrate::schedules_list(*orch)) {
      rows.push_back(orchestrate::schedule_status_row(*orch, schedule));
    }
    return reply_of(schedules_report(rows));
  }
  return run_orchestrator_command(session, parse_schedules_command(args), std::move(stop));
}

std::expected<Reply, std::string> board_command(Interaction& session, std::string_view args, std::stop_token stop) {
  const auto& orch = session.orchestrator();
  if (!orch) return single_agent();
  if (trim_unicode_whitespace(args).empty()) {
    return reply_of(boards_report(orchestrate::board_list(*orch), orchestrate::work_items_list(*orch)));
  }
  return run_orchestrator_command(session, board_command_parse(args), std::move(stop));
}

}  // namespace qiv::interact
