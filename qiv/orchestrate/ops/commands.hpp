// The person's orchestration commands through one entry, run_command: each
// kind calls the orchestrator operation that does its work and answers a
// record or one plain line.
//
//   auto reply = QIV_TRY(run_command(*orch, {cmd::CancelTask{"t1"}}, stop));
//   // std::get<reply::Text>(reply.kind).text == "cancelled t1"
//
// Kinds, in their fixed order, with their answers on success:
//
//   SpawnAgent               AgentCreated (under the creation lock)
//   SubmitTask               TaskSubmitted ("a task needs an objective")
//   CancelTask               "cancelled {task}" once the task and every task
//                            below it has ended
//   RetryTask                "running {task} again"
//   SuspendAgent             "{agent} paused"
//   ResumeAgent              "{agent} resumed"
//   EndAgent                 "{agent} ended"
//   MessageAgent             MessageSent ("a message needs text")
//   MessageAgentWithContext  MessageSent (the message operation's refusals)
//   Unschedule               "{agent} no longer runs "{objective}"", ending
//                            the schedule's own agent when nothing needs it
//   PauseSchedule            "paused "{objective}""
//   ResumeSchedule           ""{objective}" runs {timing}, next {next run}"
//   RunSchedule              TaskSubmitted, or RunStarted for an automation
//   AddBoardItem             BoardItem (as "user")
//   ChangeBoardItem          BoardItem (as "user")
//   RemoveBoardItem          "removed "{title}""
//   GiveBoardItem            TaskSubmitted ("no board item `{item}`")
//   RenameBoard              BoardChanged (as "user")
//   DeleteBoard              "removed the board "{goal}""
//   DecideApproval           "{task}: allowed", or "{task}: declined" for deny
//
// Ids and names in the answers are written as the command carried them;
// objectives, titles and goals are put on one line and clipped to
// kCommandTextChars in all (clip_line, qiv/core/text.hpp). An
// operation's error is the command's, unchanged; what it did stays done.
// Only SpawnAgent, CancelTask, EndAgent, Unschedule and RunSchedule wait;
// `stop` ends a wait with nothing more done.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule_run_receipt.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/work/work_items.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::orchestrate {

inline constexpr std::size_t kCommandTextChars = 60;

namespace cmd {

struct SpawnAgent {
  AgentSpec spec;
};
struct SubmitTask {
  std::string agent;  // id or name
  TaskSpec spec;
};
struct CancelTask {
  std::string task;
};
struct RetryTask {
  std::string task;
};
struct SuspendAgent {
  std::string agent;
};
struct ResumeAgent {
  std::string agent;
};
struct EndAgent {
  std::string agent;
};
struct MessageAgent {
  std::string agent;
  std::string text;
  std::optional<std::string> conversation = std::nullopt;
};
struct MessageAgentWithContext {
  std::string agent;
  std::string text;
  std::string context;
  std::optional<std::string> conversation = std::nullopt;
};
struct Unschedule {
  std::string schedule;
};
struct PauseSchedule {
  std::string schedule;
};
struct ResumeSchedule {
  std::string schedule;
};
struct RunSchedule {
  std::string schedule;
};
struct AddBoardItem {
  std::string title;
  WorkChange change;
};
struct ChangeBoardItem {
  std::string item;
  WorkChange change;
};
struct RemoveBoardItem {
  std::string item;
};
struct GiveBoardItem {
  std::string item;
  std::string agent;
};
struct RenameBoard {
  std::string board;
  std::string goal;
};
struct DeleteBoard {
  std::string board;
};
// `question` is the id of the question the person answered, when the caller
// knows it: a newer question pending by then is not answered by mistake
// ("that approval is no longer pending"). Without one, whatever waits.
struct DecideApproval {
  std::string task;
  runtime::ApprovalDecision decision;
  std::optional<std::string> question = std::nullopt;
};

}  // namespace cmd

struct OrchestrationCommand {
  std::variant<cmd::SpawnAgent, cmd::SubmitTask, cmd::CancelTask, cmd::RetryTask, cmd::SuspendAgent,
               cmd::ResumeAgent, cmd::EndAgent, cmd::MessageAgent, cmd::MessageAgentWithContext, cmd::Unschedule,
               cmd::PauseSchedule, cmd::ResumeSchedule, cmd::RunSchedule, cmd::AddBoardItem,
               cmd::ChangeBoardItem, cmd::RemoveBoardItem, cmd::GiveBoardItem, cmd::RenameBoard,
               cmd::DeleteBoard, cmd::DecideApproval>
      kind;
};

namespace reply {

struct AgentCreated {
  AgentRecord agent;
};
struct TaskSubmitted {
  std::string task;
};
struct MessageSent {
  std::string agent;  // as the command named it
  bool into_running = false;  // went straight into the agent's running task, not its inbox
};
struct BoardItem {
  WorkItem item;
};
struct BoardChanged {
  Board board;
};
struct RunStarted {
  Run run;  // as the store keeps it
};
struct Text {
  std::string text;
};

}  // namespace reply

struct CommandReply {
  std::variant<reply::AgentCreated, reply::TaskSubmitted, reply::MessageSent, reply::BoardItem,
               reply::BoardChanged, reply::RunStarted, reply::Text>
      kind;
};

class Orchestrator;

// Carries out one of the person's orchestration commands; `stop` ends a
// command that waits.
[[nodiscard]] std::expected<CommandReply, OrchError> run_command(Orchestrator& orch, OrchestrationCommand command,
                                                                std::stop_token stop = {});
// One run of the schedule started by hand under the client's request id: a
// request that names no run is refused before anything starts; a repeated
// request answers the receipt of the run it started.
[[nodiscard]] std::expected<ScheduleRunReceipt, OrchError> run_schedule_on_request(Orchestrator& orch,
                                                                                  std::string_view schedule,
                                                                                  std::string_view request,
                                                                                  std::stop_token stop = {});

}  // namespace qiv::orchestrate
