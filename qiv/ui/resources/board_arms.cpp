/*
 * Answers the board operations of a chat: `run_board_arm` finds the chat's orchestrator and then
 * either gathers the view or carries out one edit. For an edit, `command_of` turns the input into
 * a command, the orchestrator runs it, and one of three small functions shapes the reply by the
 * alternative it holds. A failure at any of these steps ends the call with its own message. The
 * kind is looked at twice, once to build the command and once to shape the reply, and the two
 * switches have to agree.
 */
#include "qiv/ui/resources/board_arms.hpp"

#include <set>

#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/work/board_queries.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/project_arms.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;
namespace cmd = orchestrate::cmd;
namespace reply = orchestrate::reply;

// An absent value becomes an explicit null, so the key is still there for the reader of the entry.
template <typename T>
Json json_or_null(const std::optional<T>& value) {
  return value ? rec::write_value(*value) : Json(nullptr);
}

// Items and boards hold ranks and times that may not write as JSON.
template <typename T>
CallResult written(const T& value) {
  auto json = rec::try_write_value(value);
  if (!json) return std::unexpected(std::move(json).error());
  return std::move(*json);
}

// Every entry has the same eight keys, whatever state the task is in. Their order is compared by
// the board tests, so a new key has to be added there too.
Json task_entry(const orchestrate::TaskRecord& task) {
  return Json{{"owner", task.owner},
              {"state", rec::write_value(task.state)},
              {"objective", task.objective},
              {"result", json_or_null(task.result)},
              {"error", json_or_null(task.error)},
              {"outputs", rec::write_value(task.outputs)},
              {"finished_ms", json_or_null(task.finished_ms)},
              {"question", json_or_null(task.question)}};
}

// Every read is its own moment: a task a concurrent change removed is left
// out rather than failing the view.
CallResult board_view(orchestrate::Orchestrator& orch) {
  // The items are read once and used both for finding tasks and for the answer, so the tasks
  // listed belong to the very items shown.
  const auto items = orchestrate::work_items_list(orch);
  Json tasks = Json::object();
  for (const auto& item : items) {
    for (const auto& id : item.tasks) {
      // Several items may name the same task; the first one that finds it fills the entry and the
      // others skip the lookup.
      if (tasks.contains(id)) continue;
      if (auto task = orch.tasks().get(id)) tasks[id] = task_entry(*task);
    }
  }
  Json agents = board_member_entries(orch.agents().list());
  // If the boards or the items cannot be written, the whole view is refused instead of being sent
  // with a part left out.
  auto boards = written(orchestrate::board_list(orch));
  if (!boards) return boards;
  auto listed = written(items);
  if (!listed) return listed;
  return Json{{"boards", std::move(*boards)},
              {"items", std::move(*listed)},
              {"tasks", std::move(tasks)},
              {"agents", std::move(agents)}};
}

// A reply of another kind is not an error: the edit went through, and the page gets an empty
// object.
CallResult item_or_empty(const orchestrate::CommandReply& answer) {
  if (const auto* item = std::get_if<reply::BoardItem>(&answer.kind)) return written(item->item);
  return Json::object();
}

CallResult board_or_empty(const orchestrate::CommandReply& answer) {
  if (const auto* board = std::get_if<reply::BoardChanged>(&answer.kind)) return written(board->board);
  return Json::object();
}

// Only the message of the reader's error is kept, because refusals travel as plain strings here.
std::expected<orchestrate::WorkChange, std::string> change_of(const Json& value) {
  auto change = orchestrate::WorkChange::from_value(value);
  if (!change) return std::unexpected(std::move(change.error().message));
  return std::move(*change);
}

// The command the edit sends, read from its input; a change that does not
// read ends it here.
std::expected<orchestrate::OrchestrationCommand, std::string> command_of(const ResourceContext& cx) {
  const Params p(cx.input);
  switch (cx.kind) {
    case K::board_add: {
      // The title is taken out for the command, but the whole input, title included, is still read
      // as the change. A title of 5 is therefore refused by the reader for its type.
      std::string title = p.text("title");
      auto change = change_of(cx.input);
      if (!change) return std::unexpected(std::move(change).error());
      return orchestrate::OrchestrationCommand{cmd::AddBoardItem{std::move(title), std::move(*change)}};
    }
    case K::board_change: {
      std::string item = p.text("item");
      // A missing `change` is passed on as null, which the reader refuses, so it is not taken for
      // an empty change.
      const Json* given = p.find("change");
      auto change = change_of(given ? *given : Json(nullptr));
      if (!change) return std::unexpected(std::move(change).error());
      return orchestrate::OrchestrationCommand{cmd::ChangeBoardItem{std::move(item), std::move(*change)}};
    }
    case K::board_remove:
      return orchestrate::OrchestrationCommand{cmd::RemoveBoardItem{p.text("item")}};
    case K::board_give:
      return orchestrate::OrchestrationCommand{cmd::GiveBoardItem{p.text("item"), p.text("agent")}};
    case K::board_rename:
      return orchestrate::OrchestrationCommand{cmd::RenameBoard{p.text("board"), p.text("goal")}};
    // Stands for `board_delete`. A new kind of edit needs its own case above, or it would be sent
    // as a deletion.
    default:
      return orchestrate::OrchestrationCommand{cmd::DeleteBoard{p.text("board")}};
  }
}

}  // namespace

Json command_started(const orchestrate::CommandReply& answer) {
  if (const auto* task = std::get_if<reply::TaskSubmitted>(&answer.kind)) return Json{{"task", task->task}};
  if (const auto* run = std::get_if<reply::RunStarted>(&answer.kind)) {
    return Json{{"execution", run->run.id}, {"work", run->run.work}, {"conversation", run->run.conversation}};
  }
  return Json::object();
}

CallResult run_board_arm(const ArmContext& arm, const ResourceContext& cx) {
  auto orch = chat_orchestrator(arm, cx.ref);
  if (!orch) return std::unexpected(std::move(orch).error());
  if (cx.kind == K::board) {
    // Later changes of the project's boards reach the page that read them.
    arm.services.registry.insert({ResourceKind::project, cx.project.id, "orch"}, cx.ref);
    return board_view(**orch);
  }
  // The input is read completely before the command runs, so a refused change leaves the boards
  // untouched.
  auto command = command_of(cx);
  if (!command) return std::unexpected(std::move(command).error());
  auto answer = orchestrate::run_command(**orch, std::move(*command), arm.stop);
  if (!answer) return std::unexpected(std::move(answer).error());
  switch (cx.kind) {
    case K::board_add:
    case K::board_change:
      return item_or_empty(*answer);
    case K::board_remove:
    case K::board_give:
      return command_started(*answer);
    // Renaming and deleting both answer with a board, if the reply carries one.
    default:
      return board_or_empty(*answer);
  }
}

}  // namespace qiv::ui
