// The chat operations the workspace methods (on the current chat) and the
// `chat_` methods (on a named chat) share: one core per act.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

// Queues a remark on the chat's running turn (a blank one is dropped);
// "no turn is running" without one.
[[nodiscard]] std::expected<void, UiError> steer_chat(ChatHandle& chat, std::string text);

// Cancels the chat's running turn and waits for its cancellation work; false
// when no turn runs. The turn ends on its own afterwards.
[[nodiscard]] std::expected<bool, UiError> cancel_chat(ChatHandle& chat);

// Answers a numbered pending approval of that session's chat; "that
// approval is no longer pending" for any other. The approval's waiter gets
// the decision and {"kind": "approval_closed", "id"} is published.
[[nodiscard]] std::expected<void, UiError> approve_in_chat(const CallContext& call, std::uint64_t id,
                                                           runtime::ApprovalDecision decision,
                                                           const std::string& session);
// The same for an approval of any chat (the workspace's `approve`).
[[nodiscard]] std::expected<void, UiError> approve_any(const CallContext& call, std::uint64_t id,
                                                       runtime::ApprovalDecision decision);

// Whether the caller may answer pending approval `id`. The person's own
// page or window (`person`) answers any; another caller (a saved token, a
// linked runtime) only one of a chat another runtime placed here, whose
// answer that runtime carries from its own person. The rest is refused:
// "approvals of chats started here are answered only from this computer's
// window or a signed-in page". An approval no longer pending passes, for
// the answer itself to say so.
[[nodiscard]] std::expected<void, UiError> approval_answerer_check(const CallContext& call, std::uint64_t id,
                                                                   bool person);
// The same rule for what the work of `project` asks (an agent task's
// question, an automation run's): another caller answers only the work of
// a project that holds what another runtime placed here, and is refused in
// the same words.
[[nodiscard]] std::expected<void, UiError> project_answerer_check(const CallContext& call, std::string_view project,
                                                                  bool person);
// The same for the question of an agent task answered by `approve`, refused
// in words of its own (kTaskQuestionAnswered): a task's question, and the
// link that could answer it.
[[nodiscard]] std::expected<void, UiError> task_question_answerer_check(const CallContext& call,
                                                                        std::string_view project, bool person);

// The pending approvals of one session as items {id, request, line, title,
// choices, session, chat, project}.
Json chat_approvals(const CallContext& call, std::string_view session);

// A pending approval read back into its typed request, for the resource
// operations: none when its `request` does not read or its `session` is not
// a text.
struct TypedApproval {
  std::string session;
  runtime::ApprovalRequest request;
  std::uint64_t id = 0;
};
std::optional<TypedApproval> approval_entry_request(std::uint64_t id, const Json& pending);

// A title as stored: words joined by single blanks
// (orchestrate::given_session_title); one of more than 80 characters or with
// a control character is refused in words.
[[nodiscard]] std::expected<std::string, UiError> tidy_title(std::string_view title);

// Renames the session the caller holds locked; a blank title changes nothing.
[[nodiscard]] std::expected<void, UiError> rename_session(ChatSession& session, std::string_view title);

// The refusal of a change to a chat whose turn runs.
inline constexpr std::string_view kAgentWorking = "the agent is working; wait for the turn to finish or stop it";

// The chat's session lock for a short change, or kAgentWorking at once
// while a turn runs: a turn holds the lock until it ends, which may be a
// wait for the person at an approval. A call holding it briefly is waited
// for; the call's stop gives call_stopped.
[[nodiscard]] std::expected<ChatHandle::SessionLock, UiError> lock_idle_session(ChatHandle& chat,
                                                                               std::stop_token stop);

// Sets the execution mode guarded by the revision the caller saw ("the
// execution mode changed in another window" when it is stale); the same
// mode changes nothing.
[[nodiscard]] std::expected<void, UiError> set_execution_mode(ChatSession& session, std::uint64_t revision,
                                                              ExecutionMode mode);

// The chat's mode and revision against those a sender saw: "the execution
// mode changed; review it and send again" when either differs.
[[nodiscard]] std::expected<void, UiError> check_execution_mode(ChatHandle& chat, ExecutionMode mode,
                                                                std::uint64_t revision, std::stop_token stop);

// After a change made under the chat's lock: refreshes the chat's own view
// and, when it is the current chat, the host's snapshot of it, which the
// page's reads of that chat answer from.
void refresh_changed_chat(Host& host, ChatHandle& chat, ChatSession& session);

}  // namespace qiv::ui
