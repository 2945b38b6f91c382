/*
 * Carries out a person's commands on the orchestrator. run_command visits the command's variant
 * with a Runner, whose matching overload calls one or more orchestrator operations and turns the
 * outcome into a CommandReply: a record, or a line built by text and in_quotes. QIV_TRY hands an
 * operation's error straight back, so steps already taken before it stay done. Cancelling uses two
 * walks over the task tree: one decides whether anything is left to stop, the other stops it and
 * waits. run_schedule_on_request bypasses the variant and answers the receipt kept for a client's
 * request.
 */
#include "qiv/orchestrate/ops/commands.hpp"

#include <set>
#include <utility>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/execution/agent_pause.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/ops/answers.hpp"
#include "qiv/orchestrate/ops/task_handoff.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/records/schedule_run_receipt.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/schedules/run_now.hpp"
#include "qiv/orchestrate/schedules/schedule_state.hpp"
#include "qiv/orchestrate/schedules/schedule_tool.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/execution/agent_end.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/work/board_edits.hpp"
#include "qiv/orchestrate/work/board_queries.hpp"
#include "qiv/orchestrate/work/retry.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::orchestrate {

namespace {

using Reply = std::expected<CommandReply, OrchError>;

Reply text(std::string line) { return CommandReply{reply::Text{std::move(line)}}; }

// The limit covers the clipped text, not the two quotes around it. With a limit of 60, a
// 60-character objective stays whole, while one of 61 keeps 59 characters and ends in "…".
std::string in_quotes(std::string_view text) { return "\"" + clip_line(text, kCommandTextChars) + "\""; }

// The task and every task below it, depth first with the last child first,
// each cancelled again and waited for until it has ended; a task named twice
// (or a cycle) is visited once.
std::expected<void, OrchError> cancel_and_wait_tree(Orchestrator& orch, std::string_view task, std::stop_token stop) {
  // Cancelling the root first reaches the tasks below it as well, so they are already stopping
  // while the loop still waits for the root.
  QIV_TRY(task_cancel(orch, task));
  std::vector<std::string> stack{std::string(task)};
  std::set<std::string, std::less<>> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // Without this check a child that lists its own ancestor would keep the loop going forever.
    if (!visited.insert(id).second) continue;
    QIV_TRY(task_cancel(orch, id));
    // An error here or in the cancel above ends the walk at that task; those still on the stack
    // are not waited for.
    const auto ended = QIV_TRY(wait_task_end(orch, id, stop));
    // The children come from the record the wait returns, not from one read before it. They are
    // appended in order and taken from the back: for t with c1, c2, c3, where c3 has g3, the walk
    // goes t, c3, g3, c2, c1.
    stack.insert(stack.end(), ended.children.begin(), ended.children.end());
  }
  return {};
}

// Whether a task of the tree under `children` has yet to end.
bool has_unfinished_descendant(Orchestrator& orch, std::vector<std::string> stack) {
  std::set<std::string, std::less<>> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    auto task = orch.tasks().get(id);
    // A child without a record counts as having nothing to stop, whereas cancel_and_wait_tree
    // fails on one.
    if (!task) continue;
    if (is_unfinished(task->state)) return true;
    stack.insert(stack.end(), task->children.begin(), task->children.end());
  }
  return false;
}

// Busy: running a task, or running by its state.
bool agent_busy(Orchestrator& orch, std::string_view agent) {
  // An agent that is not found counts as not busy.
  auto found = orch.agents().get(agent);
  return found && (!found->running.empty() || found->state == AgentState::running);
}

// One overload per kind in OrchestrationCommand; std::visit does not compile if a kind has none.
// The overloads take the command by non-const reference so that they can move strings and specs
// out of it.
struct Runner {
  Orchestrator& orch;
  std::stop_token stop;

  Reply operator()(cmd::SpawnAgent& c) const {
    // Two creations never interleave: the second starts once the first has
    // returned, failed or not.
    auto held = orch.agent_tool_lock().acquire(stop);
    // An empty result means `stop` ended the wait for the lock, so nothing has been created yet.
    if (!held) return std::unexpected(orch_refusal("the creation was stopped"));
    // `held` lives until the handler returns, so the lock covers the whole spawn, also when it
    // fails.
    auto made = QIV_TRY(spawn_agent(orch, std::move(c.spec), {}, stop));
    return CommandReply{reply::AgentCreated{std::move(made)}};
  }

  Reply operator()(cmd::SubmitTask& c) const {
    // Trimming serves the check only: "  look around  " is stored with its spaces.
    if (trim_unicode_whitespace(c.spec.objective).empty()) {
      return std::unexpected(orch_refusal("a task needs an objective"));
    }
    auto id = QIV_TRY(create_task_and_dispatch(orch, c.agent, std::move(c.spec)));
    return CommandReply{reply::TaskSubmitted{std::move(id)}};
  }

  Reply operator()(cmd::CancelTask& c) const {
    // A task that has ended stays as it ended, but what it started and still
    // runs is cancelled with it; with nothing left running under it, saying
    // "cancelled" would report a change that did not happen.
    if (auto found = orch.tasks().get(c.task);
        found && !is_unfinished(found->state) && !has_unfinished_descendant(orch, found->children)) {
      return std::unexpected(orch_refusal(c.task + " has already ended (" +
                                          std::string(task_state_name(found->state)) + "); nothing was cancelled"));
    }
    // An unknown id also gets here, because the check above needs a record; the cancel then
    // answers the error.
    QIV_TRY(cancel_and_wait_tree(orch, c.task, stop));
    return text("cancelled " + c.task);
  }

  Reply operator()(cmd::RetryTask& c) const {
    QIV_TRY(retry_task(orch, c.task));
    return text("running " + c.task + " again");
  }

  Reply operator()(cmd::SuspendAgent& c) const {
    QIV_TRY(pause_agent(orch, c.agent));
    return text(c.agent + " paused");
  }

  Reply operator()(cmd::ResumeAgent& c) const {
    QIV_TRY(resume_agent(orch, c.agent));
    return text(c.agent + " resumed");
  }

  Reply operator()(cmd::EndAgent& c) const {
    QIV_TRY(end_agent(orch, c.agent, stop));
    return text(c.agent + " ended");
  }

  Reply operator()(cmd::MessageAgent& c) const {
    // Only text that is blank after trimming is refused; other text is sent with its whitespace.
    if (trim_unicode_whitespace(c.text).empty()) return std::unexpected(orch_refusal("a message needs text"));
    const bool running =
        QIV_TRY(send_agent_message(orch, CallerIdentity::person(), c.agent, std::move(c.conversation), c.text, ""));
    return CommandReply{reply::MessageSent{std::move(c.agent), running}};
  }

  Reply operator()(cmd::MessageAgentWithContext& c) const {
    // No check for blank text here: " \n " with a context is still sent.
    const bool running = QIV_TRY(
        send_agent_message(orch, CallerIdentity::person(), c.agent, std::move(c.conversation), c.text, c.context));
    return CommandReply{reply::MessageSent{std::move(c.agent), running}};
  }

  Reply operator()(cmd::Unschedule& c) const {
    const auto removed = QIV_TRY(unschedule(orch, c.schedule, stop));
    bool needed = false;
    // The list is read after the removal, so a match is another schedule that uses the same agent.
    for (const auto& other : schedules_list(orch)) needed = needed || other.agent == removed.agent;
    // The agent is ended only if it belongs to the schedule, no other schedule names it and it is
    // not busy.
    if (removed.own_agent && !needed && !agent_busy(orch, removed.agent)) {
      // If ending the agent fails, the command answers that error although the schedule is already
      // gone.
      QIV_TRY(end_agent(orch, removed.agent, stop));
    }
    return text(removed.agent + " no longer runs " + in_quotes(removed.task.objective));
  }

  Reply operator()(cmd::PauseSchedule& c) const {
    const auto paused = QIV_TRY(schedule_pause(orch, c.schedule, stop));
    return text("paused " + in_quotes(paused.task.objective));
  }

  Reply operator()(cmd::ResumeSchedule& c) const {
    const auto resumed = QIV_TRY(schedule_resume(orch, c.schedule, stop));
    const auto next = schedule_next_text(resumed, orch.now_ms());
    // A schedule without a next run shows "?" in place of the time.
    return text(in_quotes(resumed.task.objective) + " runs " + resumed.says + ", next " + next.value_or("?"));
  }

  Reply operator()(cmd::RunSchedule& c) const {
    auto started = QIV_TRY(schedule_run(orch, orch.schedule_tools().runs, c.schedule, std::nullopt, stop));
    // The id returned names either a task or an automation run; looking it up among the tasks
    // tells which.
    if (orch.tasks().get(started)) return CommandReply{reply::TaskSubmitted{std::move(started)}};
    auto run = QIV_TRY(load_automation_run(orch, started));
    return CommandReply{reply::RunStarted{std::move(run)}};
  }

  Reply operator()(cmd::AddBoardItem& c) const {
    auto item = QIV_TRY(add_work_item(orch, kPersonSender, c.title, c.change));
    return CommandReply{reply::BoardItem{std::move(item)}};
  }

  Reply operator()(cmd::ChangeBoardItem& c) const {
    auto item = QIV_TRY(change_work_item(orch, kPersonSender, c.item, c.change));
    return CommandReply{reply::BoardItem{std::move(item)}};
  }

  Reply operator()(cmd::RemoveBoardItem& c) const {
    const auto removed = QIV_TRY(remove_work_item(orch, c.item));
    return text("removed " + in_quotes(removed.title));
  }

  Reply operator()(cmd::GiveBoardItem& c) const {
    auto item = work_item_get(orch, c.item);
    if (!item) return std::unexpected(orch_refusal("no board item `" + c.item + "`"));
    TaskSpec spec;
    // The title becomes the objective unclipped, and the item's id ties the task back to the
    // board.
    spec.objective = item->title;
    spec.item = item->id;
    auto id = QIV_TRY(create_task_and_dispatch(orch, c.agent, std::move(spec)));
    return CommandReply{reply::TaskSubmitted{std::move(id)}};
  }

  Reply operator()(cmd::RenameBoard& c) const {
    auto board = QIV_TRY(rename_board(orch, kPersonSender, c.board, c.goal));
    return CommandReply{reply::BoardChanged{std::move(board)}};
  }

  Reply operator()(cmd::DeleteBoard& c) const {
    const auto removed = QIV_TRY(remove_board(orch, c.board));
    return text("removed the board " + in_quotes(removed.goal));
  }

  Reply operator()(cmd::DecideApproval& c) const {
    QIV_TRY(answer_question(orch, c.task, c.question, c.decision));
    // Only deny reads as declined; allowing once, for the session or for good gives the same line.
    return text(c.task + (c.decision == runtime::ApprovalDecision::deny ? ": declined" : ": allowed"));
  }
};

}  // namespace

std::expected<CommandReply, OrchError> run_command(Orchestrator& orch, OrchestrationCommand command,
                                                  std::stop_token stop) {
  // `command` is this function's own copy and is visited as an lvalue, which the overloads'
  // non-const references need.
  return std::visit(Runner{orch, std::move(stop)}, command.kind);
}

std::expected<ScheduleRunReceipt, OrchError> run_schedule_on_request(Orchestrator& orch, std::string_view schedule,
                                                                     std::string_view request, std::stop_token stop) {
  // A request that cannot name a run is refused before anything starts.
  QIV_TRY(request_inputs_digest(orch.project_id(), schedule, request));
  // The id of what was started is dropped, since the receipt is looked up by schedule and request
  // instead.
  QIV_TRY(schedule_run(orch, orch.schedule_tools().runs, schedule, std::string(request), std::move(stop)));
  auto receipt = QIV_TRY(find_schedule_manual_receipt(orch, schedule, request));
  // The lookup can succeed and still find no receipt; that is answered as an error even though
  // schedule_run has already returned.
  if (!receipt) return std::unexpected(orch_refusal("the execution receipt is missing"));
  return std::move(*receipt);
}

}  // namespace qiv::orchestrate
