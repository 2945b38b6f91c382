// The context view of a chat: what its latest model request carried and
// kept out. While a turn runs, the view of the turn's last request so far
// ("no context yet" before its first); otherwise the session's own view,
// measured without calling a model: its last request's report with the
// measured total of a new request as the next-turn figure, or, when it
// keeps none, that measurement itself as a preview.
//
//   auto view = chat_context_view(host, *chat, stop);   // ContextView or the error's text
#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "qiv/ui/chat/context_view.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

[[nodiscard]] std::expected<ContextView, UiError> chat_context_view(Host& host, ChatHandle& chat,
                                                                    std::stop_token stop);

}  // namespace qiv::ui
