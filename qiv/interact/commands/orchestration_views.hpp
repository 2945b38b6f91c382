// The reports of the orchestration commands and the grammar of their
// arguments: /agents (the overview and one task's detail), /agent, /task,
// /schedules and /board. Everything here reads values it is given; the
// command bodies (orchestration_commands.cpp) fetch them.
//
//   Report r = orchestration_overview(graph, nullptr);          // "Agents and tasks"
//   Report t = task_detail_view(graph.graph, "t-1", events, nullptr);
//   ParsedCommand p = parse_task_command("writer draft the notes");
//   Report o = command_outcome_view(reply);                      // "started task t-…"
//
// A parser answers an orchestrator command or the text that refuses the
// argument; the refusal is shown as a warning line, not as a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiv/interact/interaction/commands.hpp"
#include "qiv/interact/interaction/graph_builder.hpp"
#include "qiv/interact/interaction/task_events.hpp"
#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/schedules/schedule_status.hpp"

namespace qiv::interact {

// One agent program a chat can run agents on, with its options.
struct AgentProgramOption {
  std::string id;
  std::optional<std::string> label;
};
struct AgentProgram {
  std::string id;
  std::optional<std::string> label;
  std::vector<AgentProgramOption> options;
};

inline constexpr std::string_view kSingleAgent = "This app runs a single agent.";

// An "agent:…" model by the program list's label ("Unavailable" without a
// list or a label); any other model text unchanged.
std::string model_label(std::string_view model, const std::vector<AgentProgram>* programs);

// The "schedule, agent, when, next, runs, task" table; `now_ms` places the
// next run's time text.
block::Table schedules_table(const std::vector<orchestrate::ScheduleRecord>& schedules, std::uint64_t now_ms);

// "Agents and tasks": tasks as a tree, agents, schedules, capacity, the
// questions waiting for the person and the tokens spent; data
// "orchestration" is the whole graph.
Report orchestration_overview(const GraphAnswer& graph, const std::vector<AgentProgram>* programs);

// "Task {id} · {owner}" with its fields, error, result and timed trace; data
// "orchestration_task" {task, events}. An id no task has exactly: the error
// line "no task `{id}`" alone.
Report task_detail_view(const Json& graph, std::string_view task, const std::vector<TaskEvent>& events,
                        const std::vector<AgentProgram>* programs);

// "{id} [{state}, {owner}] {title} (blocked: {reason})".
std::string work_item_line(const orchestrate::WorkItem& item);
// "{goal} · {id}".
std::string board_line(const orchestrate::Board& board);

// The lines of what an orchestrator command did; no title, no data.
Report command_outcome_view(const orchestrate::CommandReply& reply);

// A report whose only block is the text.
Report line_report(std::string text, Tone tone);

using ParsedCommand = std::variant<orchestrate::OrchestrationCommand, std::string>;

ParsedCommand parse_agent_command(std::string_view args);
ParsedCommand parse_task_command(std::string_view args);
ParsedCommand parse_schedules_command(std::string_view args);
ParsedCommand board_command_parse(std::string_view args);

// "Scheduled": the rows in the order given, or the line that nothing is.
Report schedules_report(const std::vector<orchestrate::ScheduleStatusRow>& rows);
// "Boards": each board with its items in three columns.
Report boards_report(const std::vector<orchestrate::Board>& boards, const std::vector<orchestrate::WorkItem>& items);

}  // namespace qiv::interact
