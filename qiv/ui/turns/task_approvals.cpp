/*
 * Turns the questions that tasks are waiting on into approval cards for the page. The workspace
 * pass goes through the tasks of each open orchestrator, leaves out those whose card was already
 * collected, and builds a card for the rest, marked with the project they belong to. It only reads
 * tasks and hands back new JSON.
 */
#include "qiv/ui/turns/task_approvals.hpp"

#include <algorithm>

#include "qiv/core/record.hpp"
#include "qiv/interact/interaction/action_labels.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/views/approval_text.hpp"

namespace qiv::ui {

std::optional<Json> task_question_approval_view(const interact::Labels& labels, const orchestrate::TaskRecord& task,
                                                const Json& project) {
  // Tells only whether there is a question, not whether it was answered; the workspace pass below
  // checks that before it asks for a view.
  if (!task.question) return std::nullopt;
  const runtime::ApprovalRequest& request = task.question->request;
  Json view = Json::object();
  view["id"] = task.question->id;
  view["request"] = rec::write_value(request);
  view["line"] = interact::action_approval_label(labels, request);
  view["title"] = approval_heading(request);
  view["choices"] = rec::write_value(approval_choices(request));
  // The card belongs to a task and not to a chat, so both are null and the project says where it
  // comes from.
  view["session"] = nullptr;
  view["chat"] = nullptr;
  view["project"] = project;
  return view;
}

std::optional<Json> task_question_not_shown(const interact::Labels& labels, const std::vector<Json>& shown,
                                            const orchestrate::TaskRecord& task, const Json& project) {
  // Matches by task: a shown event with {"request": {"task": "t1"}} suppresses the card of task
  // t1. Entries without a request object or a string task are passed over, so an odd event hides
  // nothing.
  const bool already = std::ranges::any_of(shown, [&](const Json& event) {
    if (!event.is_object()) return false;
    const auto request = event.find("request");
    if (request == event.end() || !request->is_object()) return false;
    const auto named = request->find("task");
    return named != request->end() && named->is_string() && named->get<std::string>() == task.id;
  });
  if (already) return std::nullopt;
  return task_question_approval_view(labels, task, project);
}

std::vector<Json> workspace_task_approvals(Host& host, const std::vector<Json>& collected) {
  const interact::Labels& labels = turn_services_of(host).labels;
  std::vector<Json> out;
  for (const auto& orch : host.engine().orchestration().orchestrators()) {
    const Project& project = orch->project();
    const Json place = Json{{"id", project.id}, {"name", project.name}};
    for (const auto& task : orch->tasks().list()) {
      // An answered question no longer waits: its card would answer nothing.
      if (!task.question || task.question->answer) continue;
      if (auto view = task_question_not_shown(labels, collected, task, place)) out.push_back(std::move(*view));
    }
  }
  return out;
}

}  // namespace qiv::ui
