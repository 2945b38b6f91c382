// The rule that writes the person's answer into a task's record.
#pragma once

#include <string_view>

#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

// Sets the answer of the task's question when it is still the question the
// person answered (`asked`, by id) and it has no answer yet; a question
// asked meanwhile is left waiting. True when the answer was written.
bool answer_if_still_asked(TaskRecord& task, std::string_view asked, ApprovalDecision decision);

}  // namespace qiv::orchestrate
