// The context view of an idle chat session, measured without calling a
// model: its last request's report with the measured total of a new request
// as the next-turn figure, or, when it keeps none, that measurement itself
// as a preview. The host keeps it in the chat's current view; the chat's
// context call answers with it between turns.
//
//   if (auto view = idle_context_view(call, session)) ...   // the caller holds the session lock
#pragma once

#include <expected>
#include <string>

#include "qiv/interact/interaction/context_view.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

[[nodiscard]] std::expected<interact::ContextView, UiError> idle_context_view(const CallContext& call, ChatSession& session);
// The same view of a measurement already made.
[[nodiscard]] interact::ContextView idle_context_view_of(const IdleContext& idle);

}  // namespace qiv::ui
