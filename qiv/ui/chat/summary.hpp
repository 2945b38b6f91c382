// The chat summary value: the chat's stored summary made current with
// `running`, `location` and, inside `session`, the addressed `participants`.
// The chat methods that change a chat answer it; `chat_read` answers it as
// `summary`.
#pragma once

#include "qiv/core/json.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

// The chat's ResourceLocation {runtime, project, session} on this runtime.
Json local_resource_location(const CallContext& call, const ChatHandle& chat);

// Never fails: participants that cannot be read are logged and shown as
// null; without a text `project.id` and `session.id` they are left out.
Json chat_summary_value(const CallContext& call, const ChatHandle& chat);

}  // namespace qiv::ui
