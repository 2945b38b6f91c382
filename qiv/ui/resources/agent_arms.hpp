// The page's control of a project's agents and its settings views, each on
// a `project` reference and (but for `tools`, `models` and
// `agent_conversations` with a `project`) on the orchestrator of the
// reference's chat ("which chat?", "this app runs a single agent"):
//
//   suspend_agent, resume_agent, terminate_agent {agent}     -> {}
//   message_agent {agent, text, thread?, context?}           -> {"delivered": bool}
//   agent_conversations {agent, project?}                    -> [AgentThread]
//   agent_conversation_start {agent}                         -> {"conversation": id}
//   profiles                                                 -> [{"name", "summary"}]
//   tools                                                    -> [tool entry], by name bytes
//   models                                                   -> the Models view's rows
//
// A message comes from the person (sender "user"). `context` is text of at
// most 8,192 bytes; `thread` null or absent names no conversation, else a
// text of 1 to 128 bytes. Without a context a blank text is refused ("a
// message needs text"); with one the text may be blank. The orchestrator's
// refusals are answered in its words.
#pragma once

#include <stop_token>

#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

// `models` is the host's own call (HostCallbacks::models).
[[nodiscard]] CallResult run_agent_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
