// Sending a message: one core for the workspace's `send` (the current chat)
// and `chat_send` (a named chat, kept open here once it is sent to). One
// send at a time per host, under the host's send lock.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

// {"started": true} once the turn has begun. `session` none: the current
// chat; otherwise the chat of that session, opened from the store if need
// be, with the call's `model` set on it first.
[[nodiscard]] CallResult send_message(Host& host, const Json& params, std::optional<std::string> session, std::stop_token stop);

}  // namespace qiv::ui
