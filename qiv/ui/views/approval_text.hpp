// The heading and buttons of a question the person answers: a tool approval
// of a turn or a task, and the Approve/Deny of an automation run. Pure
// functions: no store, no lock (a schedule's timing is judged at the clock's
// time).
//
//   std::string title = approval_heading(request);            // "QIV wants to:"
//   std::vector<Choice> buttons = approval_choices(request);   // four for a plain request
#pragma once

#include <string>
#include <vector>

#include "qiv/interact/interaction/attention.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::ui {

// One button of an approval: the interaction core's attention choice.
using Choice = interact::Choice;

std::string approval_heading(const runtime::ApprovalRequest& request);
// Only Deny, with the reason as its hint, for an `agents.schedule` call whose
// timing the schedules' check refuses: no allowance would let it run.
std::vector<Choice> approval_choices(const runtime::ApprovalRequest& request);

// The two buttons of an automation run's question.
const std::vector<Choice>& run_question_choices();

}  // namespace qiv::ui
