// The host calls of the Capabilities view: `capabilities` (the rows),
// `capability_connect` ({"url"} of a sign-in, finished in the background),
// `capability_disconnect` (the account, its "revoked" last) and
// `capability_turn` (only the Computer is switched on and off, where the
// runtime has one: computer_switch).
#pragma once

#include <stop_token>
#include <string>

#include "qiv/ui/chat/chat_calls.hpp"

namespace qiv::ui {

[[nodiscard]] CallResult capabilities_call(const ChatCallServices&, const CallContext&, const Json&, const std::string&,
                                           std::stop_token);
[[nodiscard]] CallResult capability_connect_call(const ChatCallServices&, const CallContext&, const Json&,
                                                 const std::string&, std::stop_token);
[[nodiscard]] CallResult capability_disconnect_call(const ChatCallServices&, const CallContext&, const Json&,
                                                    const std::string&, std::stop_token);
[[nodiscard]] CallResult capability_turn_call(const ChatCallServices&, const CallContext&, const Json&,
                                              const std::string&, std::stop_token);

}  // namespace qiv::ui
