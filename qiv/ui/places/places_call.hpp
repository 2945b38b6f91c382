// What a places call reaches of the host: what a chat's call reaches
// (chat_call.hpp), and the places it reaches, the project copies' locks,
// the other computers and the resource executor's services. Built
// implicitly from the call's context or the host, in places_call.cpp, the
// one file of places/ that sees either whole.
#pragma once

#include <memory>

#include "qiv/ui/host/chat_call.hpp"

namespace qiv {
template <typename T>
class Guarded;  // qiv/core/sync.hpp
}

namespace qiv::ui {

class Computers;
class CopyLocks;
class Host;
struct CallContext;
struct Places;
struct ResourceServices;

struct PlacesCall : ChatCall {
  PlacesCall(const CallContext& call);  // implicit: a call's context passes where a places call is taken
  PlacesCall(Host& host);               // implicit, as for a call's context

  Places& places;  // how held chats and project Terminals reach other runtimes
  // The project copies' lock registry, made on its first use (copy/copy_wire.hpp).
  Guarded<std::shared_ptr<CopyLocks>>& copy_locks;
  const std::shared_ptr<Computers>& computers;  // none when this app adds no computers
  // The resource executor's services, made on their first use (qiv/ui/resources/services.hpp).
  Guarded<std::shared_ptr<ResourceServices>>& resources;
};

}  // namespace qiv::ui
