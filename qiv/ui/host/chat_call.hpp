// What a chat's call reaches of the host: its store, its event hub, this
// runtime's id, its chats and the chats other runtimes hold, its pending
// approvals, its tasks, the callbacks other parts gave it, the engine and
// what chat turns are given. Built implicitly from the call's context or the
// host (in host.cpp, beside the context's own making), so a caller passes
// either where a chat call is taken; the guests' own calls widen it with
// what their concern adds (places_call.hpp, ...).
#pragma once

#include <memory>
#include <string>

namespace qiv::store {
class Store;
}

namespace qiv::ui {

class Host;
class HostEventHub;
class HostChats;
class HostHeldChats;
class HostApprovals;
class HostTasks;
class HostCallbacks;
class InteractionEngine;
struct CallContext;
struct ChatTurnServices;

struct ChatCall {
  ChatCall(const CallContext& call);  // implicit: a call's context passes where a chat call is taken
  ChatCall(Host& host);               // implicit, as for a call's context

  store::Store& store;
  const std::shared_ptr<store::Store>& store_handle;  // for what keeps the store past the call
  const std::shared_ptr<HostEventHub>& hub;
  const std::string& runtime_id;
  HostChats& chats;
  HostHeldChats& held;
  HostApprovals& approvals;
  HostTasks& tasks;
  HostCallbacks& callbacks;  // the routes, pending attention, window visits and push kick (call_routes.hpp)
  InteractionEngine& engine;  // its links and orchestration
  const std::shared_ptr<InteractionEngine>& engine_handle;  // for what keeps the engine past the call
  const ChatTurnServices& turn_services;
};

}  // namespace qiv::ui
