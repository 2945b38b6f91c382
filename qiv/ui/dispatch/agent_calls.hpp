// The host calls about the agents of every project: the one list, one
// project's contacts, ending and taking an agent back up, and what two
// agents said to each other.
//
//   agents           {"all": true} only: every agent row, the ended ones
//                    (state "terminated") included, largest `updated_ms`
//                    first (missing or not a whole number: 0), equal ones in
//                    the order the list gave them
//   agent_contacts   {project}: its agents as AgentContact, by name in byte order
//   agents           with the placed agents' rows (qiv/ui/places/placed/)
//   agent_end        {project, agent}: ended on its orchestrator, or on its
//                    place for a placed agent, {}
//   agent_restore    {project, agent}: made again from its record, {} (a
//                    terminated agent comes back idle)
//   exchange_talk    {project, a, b}: the Talk between the two
//   exchange_lines   {project, agent, session}: the agent's Lines ("" for
//                    its main chat)
//
// A project that is not stored (and, for end and restore, one under a
// parent) is "there is no project `<project>` here".
#pragma once

#include <stop_token>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/call_result.hpp"

namespace qiv::ui {

struct ArmContext;  // qiv/ui/resources/frame.hpp

[[nodiscard]] CallResult agents_call(const ArmContext& arm, const Json& params);
[[nodiscard]] CallResult agent_contacts_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult agent_end_call(const CallContext& call, const Json& params, std::stop_token stop);
// {project, agent, path?}: on its place for a placed agent, else here.
[[nodiscard]] CallResult agent_folder_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult agent_restore_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult exchange_talk_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult exchange_lines_call(const CallContext& call, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
