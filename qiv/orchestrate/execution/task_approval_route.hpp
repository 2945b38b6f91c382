// How a task's turn asks the person: through a question stored on the task,
// so the task shows as waiting for "your answer" and gives its capacity back
// meanwhile, and the answer is remembered for the task's next attempt.
//
//   auto route = std::make_shared<TaskApprovalRoute>(orch.upgrade_self(), "ana", "t-1", orch.approvals(),
//                                                    HostGrants::session);
//   auto approvals = std::make_shared<runtime::Approvals>(route);
//   approvals->set_route(orch.store_handle(), turn_scope);  // the project the turn works in
//
// ask_person decides, in this order: the answer the person already gave to
// the task's question about the same action and input; a decision carried
// over from the attempt a restart cut off (a deny for any action, another
// decision only for "program.change"); a grant of the host's approvals;
// else it asks. The host's lasting grants are those of the orchestrator's
// project: for a task given another project to work in, they are neither
// read nor kept (HostGrants::session), and the turn's own approvals read
// and keep that project's. Asking stores the
// question on the task, raises its `asked` count, parks the task on
// "@answer" and waits for the first of the host's own card and an answer
// given to the question (answer_question, ops/answers.hpp); the other is
// withdrawn. A request asked each time skips the carried decisions and
// grants and is not remembered.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::orchestrate {

class Orchestrator;
struct TaskRecord;

// The project whose lasting grants a task's turn reads and keeps, when it is
// not the orchestrator's: the one the task was given to work in. None for a
// task that works in the orchestrator's project, whose grants the host's
// approvals hold.
std::optional<std::string> task_grant_scope(const Orchestrator& orch, const TaskRecord& task);

// Which of the host's grants answer for the task: all of them, or only those
// of the session (a task that works in another project than the host's).
enum class HostGrants { all, session };

class TaskApprovalRoute final : public runtime::ApprovalAsker {
 public:
  TaskApprovalRoute(std::shared_ptr<Orchestrator> orch, std::string agent, std::string task,
                    std::shared_ptr<runtime::Approvals> host, HostGrants grants);

  // None once `stop` is requested before a decision: the task is then no
  // longer parked on the answer, and a later answer to the stored question
  // is taken up by the next ask about the same call.
  std::optional<runtime::ApprovalDecision> ask_person(const runtime::ApprovalRequest& request,
                                                      std::stop_token stop) override;

 private:
  std::optional<runtime::ApprovalDecision> earlier_answer(const runtime::ApprovalRequest& request);
  std::optional<runtime::ApprovalDecision> carried_decision(const runtime::ApprovalRequest& request);
  std::optional<runtime::ApprovalDecision> ask(const runtime::ApprovalRequest& request, std::stop_token stop);

  std::shared_ptr<Orchestrator> orch_;
  std::string agent_;
  std::string task_;
  std::shared_ptr<runtime::Approvals> host_;
  HostGrants grants_;
};

}  // namespace qiv::orchestrate
