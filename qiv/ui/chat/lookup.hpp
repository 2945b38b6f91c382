// The chat lookup: a session id turned into a live chat.
//
// An open chat (current, working or kept) is answered as it is. A stored
// session that is not open is opened from the store; with `keep` it stays
// among the host's kept chats. One session never has two handles: openings
// run one at a time, a chat opened for calls alone is shared by the calls
// that hold it, and a kept chat is found before anything is opened.
//
//   auto chat = find_chat(host, session, model, /*keep=*/false, stop);   // or "which chat?" ...
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

// Errors: "which chat?" for an empty id, "there is no chat `<id>` here", the
// store's or the opener's text; with `keep`, a model that cannot be set.
// Without `keep` a model that cannot be set is ignored. `model` applies only
// to a chat opened here.
// The missing chat is NotFound, a stop Stopped, the store's failure Store.
[[nodiscard]] std::expected<std::shared_ptr<ChatHandle>, UiError> find_chat(const CallContext& call,
                                                                            std::string_view session,
                                                                            std::string_view model, bool keep,
                                                                            std::stop_token stop);


}  // namespace qiv::ui
