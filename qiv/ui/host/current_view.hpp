// The current chat's snapshot: what the page's calls read of the chat in
// front of the person without reaching into the chat. Host::refresh_chat_view
// builds a new one from the chat's locked state (at opening, when the page
// moves to a chat or changes the chat's project, after each of its turns)
// and swaps it in whole under the host's view lock, so a reader holds either
// the old snapshot or the new one, never parts of both.
//
//   std::shared_ptr<const CurrentChatView> now = host.current_view();
//   if (now && now->context) ... now->project.id ...
#pragma once

#include <optional>

#include "qiv/core/records/project.hpp"
#include "qiv/interact/commands/views.hpp"
#include "qiv/interact/interaction/context_view.hpp"
#include "qiv/runtime/session/summary.hpp"

namespace qiv::ui {

struct CurrentChatView {
  // The session's built-in tools' state: its usage; none when it keeps none.
  std::optional<interact::UsageView> builtins;
  // What the chat's next turn would carry; none when it could not be measured.
  std::optional<interact::ContextView> context;
  // How much material that turn draws on; none when it could not be read.
  std::optional<runtime::session::ConversationContextSummary> research;
  Project project;
};

}  // namespace qiv::ui
