// The approval cards of the questions the workspace's tasks wait on, in the
// form of the approvals chats raise, so the page shows both alike and answers
// one with `approve` {id, decision}.
//
//   auto view = task_question_approval_view(labels, task, project);   // none without a question
//   auto extra = task_question_not_shown(labels, shown, task, project);  // none when already shown
//   options.routes.work_approvals = workspace_task_approvals;
#pragma once

#include <optional>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::ui {

class Host;

// {id, request, line, title, choices, session: null, chat: null, project}
// of the task's question; none when the task has no question.
std::optional<Json> task_question_approval_view(const interact::Labels& labels, const orchestrate::TaskRecord& task,
                                                const Json& project);

// The task's view unless one of the shown approvals' "request"."task" is the
// task's id.
std::optional<Json> task_question_not_shown(const interact::Labels& labels, const std::vector<Json>& shown,
                                            const orchestrate::TaskRecord& task, const Json& project);

// The views of the open (unanswered) questions of the tasks of every open
// project's orchestrator that `collected` does not already show.
std::vector<Json> workspace_task_approvals(Host& host, const std::vector<Json>& collected);

}  // namespace qiv::ui
