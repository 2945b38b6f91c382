// The host call's routing: the held-chat router first, then the method table
// (exact, byte-for-byte names), then the `chat_`, `copy_` and
// `project_resource` routes, else "unknown method `<name>`".
//
// Methods whose subsystem is not built yet answer "`<name>` is not built
// yet"; `agents` is a method only with its flag `all` true.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

// Every name the method table knows, in byte order.
std::span<const std::string_view> host_method_names();

// Runs a method of the host's own table, past the held-chat router: its
// answer, "`<name>` is not built yet" or "unknown method `<name>`".
CallResult host_method_call(Host& host, std::string_view method, const Json& params, std::stop_token stop);

// The error any call of `method` gets, whatever its params, when no route of
// this host takes the name ("unknown method `<name>`"); none when a route
// may answer it. A carrier asks before it reads a call's params.
std::optional<std::string> host_method_unknown(const Host& host, std::string_view method);

// Takes every top-level key beginning with "_" out of an object `params` and
// writes the carrier's stamp: `_dictation_owner` on methods beginning with
// `dictation_`, `_by` and `_origin` on `push_add`, `_origin` on `chat_new`
// and the `project_resource` methods, `_client_owner` on any.
// Other params are left as they are.
void stamp_params(std::string_view method, Json& params, const CallStamp& stamp);

// The start-up snapshot (`hello`): 18 keys, in order.
CallResult host_hello(Host& host, const Json& params);

}  // namespace qiv::ui
