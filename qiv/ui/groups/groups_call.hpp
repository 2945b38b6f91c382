// What a group's call reaches of the host: a chat's call, widened with the
// agent groups' tables. Built implicitly from the call's context or the host,
// in groups_call.cpp, the one file of groups/ that sees either whole.
#pragma once

#include <memory>

#include "qiv/ui/host/chat_call.hpp"

namespace qiv {
template <typename T>
class Guarded;  // qiv/core/sync.hpp
}

namespace qiv::ui {

class Host;
struct CallContext;
struct GroupState;

struct GroupsCall : ChatCall {
  GroupsCall(const CallContext& call);  // implicit: a call's context passes where a group's call is taken
  GroupsCall(Host& host);               // implicit, as for a call's context

  // The agent groups' tables, made on their first use (group_state.hpp).
  Guarded<std::shared_ptr<GroupState>>& groups;
};

}  // namespace qiv::ui
