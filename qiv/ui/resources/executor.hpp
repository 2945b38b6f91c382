// The resource executor's entry for callers and the request keys its arms
// build.
//
//   CallResult answer = run_resource_operation(call, ref, operation, ResourceCaller::person, stop);
//   CallResult same = resource_call(call, params, stop);   // the `resource` call
//
// The frame runs first for every operation, in this order: the kind check,
// the route check, the project of the operation, its working folder; the
// first failing step answers and nothing after it runs. Operations whose arm
// is not here answer "operation <Name> is not built yet" after the frame.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/resources/resource_ref.hpp"

namespace qiv::ui {

// Who asks for an operation: the person at their own page or window (the
// carrier's `_person` stamp), another caller of this runtime (a saved token,
// a linked runtime), or another runtime through a project route.
enum class ResourceCaller { person, other, forwarded };

// The caller of a `resource` or `chat_resource` call by its stamp.
ResourceCaller stamped_caller(const Json& params);

// Runs one resource operation through the frame, then its arm.
[[nodiscard]] CallResult run_resource_operation(const CallContext& call, const ResourceRef& ref,
                                                const ResourceOperation& operation, ResourceCaller caller,
                                                std::stop_token stop);

// The host call `resource`: reads `ref` and `operation` (the reader's text on
// failure) and runs them for the stamped caller, not forwarded.
[[nodiscard]] CallResult resource_call(const CallContext& call, const Json& params, std::stop_token stop);

// "chat-create:" + SHA-256 hex of the compact [location, request_id].
std::string creation_key(const ResourceLocation& location, std::string_view request_id);
// "chat-turn:" + SHA-256 hex of the compact [location, request_id, thread or null].
std::string chat_turn_key(const ResourceLocation& location, std::string_view request_id,
                          const std::optional<std::string>& thread);

}  // namespace qiv::ui
