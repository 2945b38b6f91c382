// The context view of a chat: what its latest model request carried and
// kept out.
//
// chat_context_view reads the chat itself (the chat calls of paired devices
// and other runtimes name any chat): while a turn runs, the view of the
// turn's last request so far ("no context yet" before its first);
// otherwise the session's own view, measured without calling a model: its
// last request's report with the measured total of a new request as the
// next-turn figure, or, when it keeps none, that measurement itself as a
// preview.
//
// current_chat_context answers the page for the chat in front of the
// person and never waits for that chat: while a turn runs and has made a
// request, the view of that request counted with the research summary of
// the host's snapshot; otherwise the snapshot's own view
// (qiv/ui/host/current_view.hpp), "no context yet" when it has none. An
// idle chat's snapshot is refreshed first when nobody holds the chat; a
// call holding it (a long command) is not waited for, and the snapshot
// answers as it is.
//
//   auto view = chat_context_view(call, *chat, stop);   // ContextView or the error's text
//   auto shown = current_chat_context(host);
#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "qiv/ui/chat/context_view.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

[[nodiscard]] std::expected<ContextView, UiError> chat_context_view(const CallContext& call, ChatHandle& chat,
                                                                    std::stop_token stop);

[[nodiscard]] std::expected<ContextView, UiError> current_chat_context(Host& host);

}  // namespace qiv::ui
