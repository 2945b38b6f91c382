// Chat turns in the host: a message begins a turn on its own thread, the
// turn's events stream to the page with their activity lines, and every
// turn ends with exactly one "turn_finished", even when its thread dies.
//
//   auto begun = begin_chat_turn(host, chat, TurnInput{"Write a.md", {}});
//   if (!begun) ...   // "the agent is already working", or the General conversation's refusal
//   auto stored = (*begun)->stored->wait(stop);  // the store's error when it could not take the turn
//
// The call returns once the turn's thread has started. The page then sees,
// in order: turn_started, working, the turn's text and event items (with
// approval and approval_closed as questions come and go), turn_cleanup
// when the turn's pending changes fail (they are retried, 250 ms doubling
// to 5 s), turn_finished and working. The chat is busy from the call until
// the turn has refreshed the views and closed the chat's approvals.
//
// A turn whose thread dies (an exception escapes, or the host closes under
// it) is finished by its supervisor: its pending changes are tried once and
// turn_finished says "The turn stopped unexpectedly: ...", with the queued
// steering messages as undelivered.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

inline constexpr std::string_view kAlreadyWorking = "the agent is already working";

// The turn's handles; their `stored` tells whether the store took the turn.
[[nodiscard]] std::expected<std::shared_ptr<interact::TurnControl>, UiError> begin_chat_turn(
    const std::shared_ptr<Host>& host, const std::shared_ptr<ChatHandle>& chat, TurnInput input);

// A text-only turn in the given chat, or in the host's current chat.
[[nodiscard]] std::expected<void, UiError> chat_turn_from_text(const std::shared_ptr<Host>& host,
                                                               const std::shared_ptr<ChatHandle>& chat,
                                                               std::string input);
[[nodiscard]] std::expected<void, UiError> begin_chat_turn_text(const std::shared_ptr<Host>& host, std::string input);

}  // namespace qiv::ui
