// The held chats' router in front of the host's calls: while the person has
// a chat open that another runtime holds, its calls go to that runtime, and
// calls that name another computer (a new chat there, its models, a key,
// its copy, dictation, a resource of another runtime) go to that computer.
//
// Each method name falls in one class, decided from the name (and `agents`'
// `all`) alone, before any lock or store read:
//   passed  - the host answers it whatever chat is open: the workspace's
//             own methods (the group calls among them), and every method
//             another runtime sends here (the links' crossing list), which
//             names its session itself;
//   routed  - answered here for the held chat or place it names, else the
//             host's; `chat_read`, the page's read of a chat's turns, is
//             routed only for a session held elsewhere, and any other is
//             passed as another runtime's;
//   other   - refused while a held chat is open ("`<method>` is not routed
//             for resources on <place>; nothing ran on this computer"),
//             the host's otherwise.
//
//   routes.held_chat = [services](Host& h, auto m, const Json& p, auto s) {
//     return held_chat_dispatch(h, m, p, s, services); };
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/places/copy/copy_bring.hpp"

namespace qiv::ui {

class Host;

enum class HeldMethodClass { passed, routed, other };

HeldMethodClass held_method_class(std::string_view method, const Json& params);

// What the router needs of the parts above it.
struct HeldChatServices {
  // The API key saved on this computer for a provider; none: none saved.
  std::function<std::optional<std::string>(std::string_view provider)> saved_key;
  // How a Bring keeps the files it replaces and tells the file views.
  CopyBringServices bring;
};

// None: the host's own methods answer the call.
std::optional<CallResult> held_chat_dispatch(Host& host, std::string_view method, const Json& params,
                                             std::stop_token stop, const HeldChatServices& services = {});

}  // namespace qiv::ui
