// The host call's routing: the held-chat router first, then the one method
// table (exact, byte-for-byte names) of the workspace methods and the chat
// calls, then the `copy_` route, else "unknown method `<name>`".
//
// Every row of the table names its method, its route (a workspace method,
// or a chat call: the `chat_` and `project_resource` names, which act on the
// chat the `session` param names) and its arm; a chat call that stands for a
// workspace method (the model-account calls) answers as that method; `agents`
// is a method only with its flag `all` true.
//
//   HostOptions options;
//   options.dispatcher = method_dispatcher(services);   // the chat calls' services
//   host->call("hello", params, stamp, stop);           // Host::call stamps, then this table answers
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

enum class MethodRoute { workspace, chat };

// The dispatcher of the one method table, with the services its chat calls
// take.
[[nodiscard]] std::shared_ptr<const CallDispatcher> method_dispatcher(ChatCallServices services = {});

// The route of a name of the table; none for a name it does not hold.
std::optional<MethodRoute> method_route(std::string_view method);

// Every name of that route, in byte order.
std::span<const std::string_view> host_method_names();
std::span<const std::string_view> chat_method_names();

// The error any call of `method` gets, whatever its params, when no route of
// this host takes the name ("unknown method `<name>`"); none when a route
// may answer it. A carrier asks before it reads a call's params.
std::optional<std::string> host_method_unknown(const Host& host, std::string_view method);

// The start-up snapshot (`hello`): 18 keys, in order.
[[nodiscard]] CallResult host_hello(const CallContext& call, const Json& params);

}  // namespace qiv::ui
