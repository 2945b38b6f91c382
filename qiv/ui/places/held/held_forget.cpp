/*
 * Clears what this host keeps for one place's chats, working from the caller's list of sessions.
 * The calls to the place come early, and their results are dropped, so a failure there cannot stop
 * the local clean-up. The open chat is looked at near the end, so the last summary and working
 * list describe what remains.
 */
#include "qiv/ui/places/held/held_forget.hpp"

#include <algorithm>
#include <utility>

#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/places/held/held_watch.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

void held_chat_forget_resources(const PlacesCall& call, const std::string& place,
                                const std::vector<std::string>& sessions, std::stop_token stop) {
  ResourceServices& resources = resource_services(call.resources);
  // The lock is a temporary that ends with this statement, so the routes are free again before the
  // calls to the place.
  std::erase_if(*resources.routes.lock(), [&](const auto& entry) { return entry.second.place == place; });

  // Not checked first: a place that does not answer refuses each call, and
  // the clean-up here goes on all the same.
  Places& places = call.places;
  if (const auto link = find_place(places.links.get(), place)) {
    for (const std::string& session : sessions) {
      (void)places.links->forward(*link, "chat_forget_resources", Json{{"session", session}}, stop);
    }
  }

  for (const std::string& session : sessions) resources.registry.drop_subscriber(session);

  // Ids are gathered inside `with` and published after it, so nothing is published while the table
  // is held. A session without an entry adds none.
  std::vector<Json> closed;
  call.held.with([&](HeldChatTable& table) {
    for (const std::string& session : sessions) {
      const auto it = table.find(session);
      if (it == table.end()) continue;
      if (it->second.approvals.is_array()) {
        for (const Json& approval : it->second.approvals) {
          const Json id = approval.is_object() ? approval.value("id", Json()) : Json();
          if (id.is_string()) closed.push_back(id);
        }
      }
      table.erase(it);
    }
  });
  for (Json& id : closed) call.hub->publish(page_event(ApprovalClosed{.id = std::move(id)}));

  if (places.held_chats) places.held_chats->stop_place(place);

  // Only the sessions given count: another place's open chat stays open, and an empty list leaves
  // none.
  const auto open = call.held.current();
  if (open && std::ranges::find(sessions, *open) != sessions.end()) {
    held_chat_leave(call, stop);
    call.hub->publish(page_event(SummaryEvent{.summary = chat_resource_scope(call)}));
  }
  publish_current_summary(call);
  publish_working(call);
}

}  // namespace qiv::ui
