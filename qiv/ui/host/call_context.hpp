// What one call reaches of the host that serves it: the host's store, its
// event hub, this runtime's id, the page's settings and the chat commands'
// descriptions, its chats, the chats other runtimes hold that it shows, its
// pending approvals, its tasks, the callbacks other parts gave it, its own
// notices, the places it reaches, computer use, what chat turns are given, the engine,
// the dictation table, the push notices, the other computers, the agent
// groups' tables, the project copies' locks, the resource executor's
// services and the webhook state.
// Nothing else of the host.
//
//   CallResult answer(const CallContext& call, ...);
//   answer(host, ...);   // a caller holding the host passes it as it is
//
// Built for each call from the host (implicitly: the host converts to it);
// the references are the host's own parts, good while the host lives. Work
// that outlives the call starts on `tasks.spawn_holding_owner`, which keeps
// the host for the task's run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qiv/core/json.hpp"

namespace qiv::store {
class Store;
}

namespace qiv {
template <typename T>
class Guarded;  // qiv/core/sync.hpp
}

namespace qiv::ui {

class Host;
class HostEventHub;
class HostChats;
class HostHeldChats;
class HostApprovals;
class HostTasks;
class HostCallbacks;
class HostNotices;
class ComputerUse;
class Computers;
class CopyLocks;
class DictationTable;
class InteractionEngine;
class Notifier;
struct ChatTurnServices;
struct GroupState;
struct Places;
struct ResourceServices;
struct UiInfo;
struct WebhookState;

struct CallContext {
  CallContext(Host& host);  // implicit: a holder of the host passes it where a context is taken

  store::Store& store;
  const std::shared_ptr<store::Store>& store_handle;  // for what keeps the store past the call
  const std::shared_ptr<HostEventHub>& hub;
  const std::string& runtime_id;
  const UiInfo& page_config;
  const std::optional<Json>& engine_record;  // the chat commands' descriptions; none when not written
  HostChats& chats;
  HostHeldChats& held;
  HostApprovals& approvals;
  HostTasks& tasks;
  HostCallbacks& callbacks;  // the routes, pending attention, window visits and push kick (call_routes.hpp)
  HostNotices& notices;      // what the host tells the person of itself (host_notices.hpp)
  Places& places;  // how held chats and project Terminals reach other runtimes
  ComputerUse* computer_use;  // none without computer use
  const ChatTurnServices& turn_services;
  InteractionEngine& engine;  // its links and orchestration
  const std::shared_ptr<InteractionEngine>& engine_handle;  // for what keeps the engine past the call
  DictationTable& dictation;
  Notifier* notifier;  // none without push notices
  const std::shared_ptr<Computers>& computers;  // none when this app adds no computers
  // The agent groups' tables, made on their first use (qiv/ui/groups/group_state.hpp).
  Guarded<std::shared_ptr<GroupState>>& groups;
  // The project copies' lock registry, made on its first use (qiv/ui/places/copy/copy_wire.hpp).
  Guarded<std::shared_ptr<CopyLocks>>& copy_locks;
  // The resource executor's services, made on their first use (qiv/ui/resources/services.hpp).
  Guarded<std::shared_ptr<ResourceServices>>& resources;
  // The webhook listeners, credentials and intake state, made on their first
  // use (qiv/ui/webhooks/webhook_state.hpp).
  Guarded<std::shared_ptr<WebhookState>>& webhooks;
};

}  // namespace qiv::ui
