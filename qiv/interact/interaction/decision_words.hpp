// The person's answer to an approval question as a typed word: "yes", "once"
// and "allow" allow once, "session" for the session, "always" for good, "no"
// and "deny" deny. Words are matched exactly, letter case included.
//
//   auto decision = parse_approval_decision("once");   // allow_once
//   parse_approval_decision("Yes").error();            // "`Yes`: answer once, session, always or deny"
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::interact {

[[nodiscard]] std::expected<runtime::ApprovalDecision, std::string> parse_approval_decision(std::string_view word);

}  // namespace qiv::interact
