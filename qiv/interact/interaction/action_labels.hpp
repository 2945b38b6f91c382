// Approval labels: the text above a request for the person's approval (in
// the chat, the waiting list and the host's notices) that says in plain words
// what the action will do and previews what it would write or run.
//
//   action_approval_label(labels, request)
//     // files.write of a.md: "Save a.md in the project folder. A file with that
//     //                       name is replaced.\n  first line\n  second line"
//
// The label set's providers answer first; then a rule of the action's own
// (files.write, files.edit, code.run, process.start, program.run,
// agents.schedule, image.generate); then the fixed activity line of the
// action; then the request's own preview. Nothing here fails: missing or
// mistyped input values count as empty texts ("a file" for a path).
#pragma once

#include <string>

#include "qiv/interact/interaction/labels.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::interact {

std::string action_approval_label(const Labels& labels, const runtime::ApprovalRequest& request);

}  // namespace qiv::interact
