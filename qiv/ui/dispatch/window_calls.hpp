// The host calls a desktop window makes beside its chat:
//
//   ext                 {name, params}: the window-local handler's answer
//                       (params null when missing)
//   frame_check         {url}: whether the address may be framed (frame_probe)
//   window_new_session  {project}: a new chat of its own, the current
//                       chat's project when empty, under a fresh request
//                       id of the client "devirir-window"
#pragma once

#include <stop_token>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

inline constexpr std::string_view kWindowClient = "devirir-window";

[[nodiscard]] CallResult ext_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult frame_check_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult window_new_session_call(const ChatCallServices& services, Host& host, const Json& params,
                                   const std::string& session, std::stop_token stop);

}  // namespace qiv::ui
