// The `call` method of a held chat: the holding runtime answers the whole
// turn trace (`chat_trace`), and this host picks the one call asked for and
// the trace lines that belong to it.
//
//   return held_call_detail(forward_held(held, "chat_trace", params), params);
#pragma once

#include <expected>

#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/call_result.hpp"

namespace qiv::ui {

// {call, invocation: null, entries} for the call numbered by `n` (a whole
// number of zero or more, else 0); "no call #<n>" for a null trace or a
// number no call has; the forwarding's error and the trace reader's
// message as they are.
[[nodiscard]] CallResult held_call_detail(std::expected<Json, UiError> answer, const Json& params);

}  // namespace qiv::ui
