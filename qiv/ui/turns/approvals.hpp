// Approvals between a chat's agent and the page.
//
// The forwarder serves one chat's approval channel: each question gets the
// host's next number, is dressed for people (line, title, choices, the chat
// and the project it belongs to), kept in the host's pending table, shown
// with an "approval" page event, and handed to a waiter. The waiter carries
// the person's answer back to the asker, or notices the asker leaving, and
// retires the entry; whoever removes an entry publishes "approval_closed".
//
//   start_approval_forwarder(host, std::move(pending), chat);  // at a chat's opening
//   options.chat_opened = forward_chat_approvals();             // the same, for every chat of an engine
//   auto answered = answer_approval(*host, 3, ApprovalDecision::allow_once, caller_session);
//   close_chat_approvals(*host, session);               // at the end of a chat turn
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

inline constexpr std::string_view kNoLongerPending = "that approval is no longer pending";
inline constexpr std::string_view kOtherConversation = "that approval belongs to another conversation";

// Starts the chat's forwarder as a host task on the receiving half of the
// chat's approval route; it holds the host until every route handle is gone
// (the chat's session went) or the host closes. False when the host is
// already closed; the questions are then refused.
bool start_approval_forwarder(const std::shared_ptr<Host>& host, interact::PendingApprovals pending,
                              std::weak_ptr<ChatHandle> chat);

// What the host does with each chat it opens, for chats whose session keeps
// its approval route (ChatSession::take_approvals): takes the route's
// receiving half and starts the chat's forwarder.
ChatOpened forward_chat_approvals();

// The person's answer to approval `id` from a caller in `session` (none: a
// caller without a session, which answers only approvals without one):
// "that approval is no longer pending" when it is not pending (or its asker
// is gone), "that approval belongs to another conversation" when it is
// another session's. On success the entry is gone and "approval_closed" is
// published.
// The first is NotFound, the second Refused.
[[nodiscard]] std::expected<void, UiError> answer_approval(const CallContext& call, std::uint64_t id,
                                                           runtime::ApprovalDecision decision,
                                                           const std::optional<std::string>& session);

// Closes the session's pending approvals that no agent asked for: each is
// removed, its asker learns no decision will come, and "approval_closed" is
// published for each, in id order.
void close_chat_approvals(const CallContext& call, std::string_view session);

}  // namespace qiv::ui
