/*
 * Builds a group's call from a call's context, or from a host through one.
 */
#include "qiv/ui/groups/groups_call.hpp"

#include "qiv/ui/host/call_context.hpp"

namespace qiv::ui {

GroupsCall::GroupsCall(const CallContext& call) : ChatCall(call), groups(call.groups) {}

GroupsCall::GroupsCall(Host& host) : GroupsCall(CallContext(host)) {}

}  // namespace qiv::ui
