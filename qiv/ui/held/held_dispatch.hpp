// The held chats' router in front of the host's calls: while the person has
// a chat open that another runtime holds, its calls go to that runtime.
// Answered so far: `send`, `trace`, `call` and `summary` of the open held
// chat, and `approve` of a mirrored approval; every other call is declined
// and answered by the host as before.
//
//   routes.held_chat = held_chat_dispatch;
#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

// None: the host's own methods answer the call.
std::optional<CallResult> held_chat_dispatch(Host& host, std::string_view method, const Json& params,
                                             std::stop_token stop);

}  // namespace qiv::ui
