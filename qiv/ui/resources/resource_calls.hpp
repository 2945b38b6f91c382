// The chat dispatcher's resource calls: who may run which resource
// operation. Each checks the caller's claim against the reference and the
// host's project route table, then hands the reference and the operation to
// the resource executor, whose answer or error is the call's.
//
//   chat_resource {session, ref, operation}: a resource of the calling chat.
//   project_resource {ref, operation, origin, origin_project}: an operation
//     on a project route that runtime `origin` opened here for its project.
//   project_resource_open {... , name}: opens a new project route, which
//     must open a Terminal in this runtime's copy of the origin's project
//     (made under `name` when there is none yet); a refused or failed open
//     leaves no route behind.
//   chat_forget_resources {session}: everything the chat holds here goes.
#pragma once

#include <stop_token>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

[[nodiscard]] CallResult chat_resource(const CallContext& call, const Json& params, const std::string& session,
                                       std::stop_token stop);
[[nodiscard]] CallResult project_resource(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult project_resource_open(const CallContext& call, const Json& params, std::stop_token stop);
// Lets go of what the chat `session` holds here: its subscriptions, the
// person's browser page of that chat and the pages its turns' browser tools
// opened. Always {"forgotten": true}.
[[nodiscard]] CallResult chat_forget_resources(const ArmContext& arm, const std::string& session,
                                                std::stop_token stop);

// The four as rows of the chat calls' table.
[[nodiscard]] CallResult chat_resource_arm(const ChatCallServices&, const CallContext&, const Json&,
                                           const std::string& session, std::stop_token);
[[nodiscard]] CallResult chat_forget_resources_arm(const ChatCallServices&, const CallContext&, const Json&,
                                                   const std::string& session, std::stop_token);
[[nodiscard]] CallResult project_resource_arm(const ChatCallServices&, const CallContext&, const Json&,
                                              const std::string& session, std::stop_token);
[[nodiscard]] CallResult project_resource_open_arm(const ChatCallServices&, const CallContext&, const Json&,
                                                   const std::string& session, std::stop_token);
// `chat_setup` (qiv/ui/resources/terminal_arms.hpp) as a row of the same table.
[[nodiscard]] CallResult chat_setup_arm(const ChatCallServices&, const CallContext&, const Json&,
                                        const std::string& session, std::stop_token);

}  // namespace qiv::ui
