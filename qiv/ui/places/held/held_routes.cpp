/*
 * Fills a call route table with the held chats' dispatcher, approval snapshot, view and lookups,
 * so that the host's calls reach them through the table alone.
 */
#include "qiv/ui/places/held/held_routes.hpp"

#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/places/held/held_state.hpp"
#include "qiv/ui/places/held/held_view.hpp"

namespace qiv::ui {

void add_held_chat_routes(CallRoutes& routes, HeldChatServices services) {
  // The services move into the closure and live as long as the route does; the other routes keep
  // no state of their own.
  routes.held_chat = [services = std::move(services)](Host& host, std::string_view method, const Json& params,
                                                      std::stop_token stop) {
    return held_chat_dispatch(host, method, params, std::move(stop), services);
  };
  routes.held_approvals = [](Host& host) { return held_table_snapshot(host); };
  routes.held_chat_summary = [](Host& host, const std::string& session) {
    const PlacesCall call(host);
    // A record gone meanwhile shows the open local chat.
    if (auto held = store_get_held_chat(call.store, session)) return held_chat_live_view(call, *held);
    return chat_resource_scope(call);
  };
  routes.held_chat_changes = held_chat_keep_changes;
  routes.held_chat_sessions = held_chat_sessions;
}

}  // namespace qiv::ui
