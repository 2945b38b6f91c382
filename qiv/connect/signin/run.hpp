// One sign-in of the `claude` or `codex` tool for one attempt: the tool's
// own sign-in command runs as a child, its prompt (the authorize address, or
// the device page and one-time code) is published in the attempt, the code
// the person pasted is handed to the tool, and the tool is asked at the end
// whether it is signed in. Every end goes through attempt_finish, after the
// child was stopped.
#pragma once

#include <stop_token>
#include <string>

#include "qiv/connect/signin/state.hpp"

namespace qiv::connect {

// `stop` (the program closing) counts as a cancel.
void subscription_sign_in_run(AuthorizationState& state, const std::string& attempt_id, CliTool tool,
                              ReplyReceiver<std::string> code, ReplyReceiver<Unit> cancel, std::stop_token stop);

}  // namespace qiv::connect
