// The routes through which the host's calls reach the held chats' tables.
//
//   add_held_chat_routes(options.routes, {.saved_key = [keys](auto p) { return keys->saved_key(p); }});
#pragma once

#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/places/held/held_dispatch.hpp"

namespace qiv::ui {

// Fills held_chat, held_approvals, held_chat_summary, held_chat_changes
// and held_chat_sessions.
void add_held_chat_routes(CallRoutes& routes, HeldChatServices services = {});

}  // namespace qiv::ui
