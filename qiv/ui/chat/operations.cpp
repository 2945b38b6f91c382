/*
 * Carries out the actions a person or a caller takes on a chat: steering and cancelling a turn,
 * answering approvals, renaming and changing the execution mode. Approval actions work on the
 * call's approval table, and the answerer checks decide beforehand whether a caller who is not the
 * person may answer. Changes to a session copy its record, alter the copy and hand it back to be
 * stored. They take the session itself, which callers reach through a session lock such as the one
 * `lock_idle_session` gives.
 */
#include "qiv/ui/chat/operations.hpp"

#include <chrono>
#include <functional>

#include "qiv/core/limited_stop.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/ui/chat/held_origin.hpp"
#include "qiv/ui/turns/approvals.hpp"

namespace qiv::ui {

namespace {

std::expected<void, UiError> store_changed(ChatSession& session, SessionRecord record) {
  return session.store_record(std::move(record));
}

}  // namespace

std::expected<void, UiError> steer_chat(ChatHandle& chat, std::string text) {
  if (!chat.steer(std::move(text))) return std::unexpected(ui_refusal("no turn is running"));
  return {};
}

// False means that no turn was running, which is no error. True means that one was found, even if
// it carries no cancel handle; a failure while finishing the cancel is returned as the error.
std::expected<bool, UiError> cancel_chat(ChatHandle& chat) {
  auto turn = chat.running_turn();
  if (!turn) return false;
  if (turn->cancel) {
    if (auto done = turn->cancel->cancel_and_finish(); !done) return std::unexpected(ui_error(std::move(done).error()));
  }
  return true;
}

std::expected<void, UiError> approve_in_chat(const CallContext& call, std::uint64_t id,
                                             runtime::ApprovalDecision decision, const std::string& session) {
  auto answered = answer_approval(call, id, decision, session);
  // Another chat's approval is, for this chat, not pending.
  if (!answered && answered.error().kind == UiErrorKind::Refused) {
    // Only a refusal is reworded as not found; other errors reach the caller unchanged.
    return std::unexpected(ui_not_found(std::string(kNoLongerPending)));
  }
  return answered;
}

// Looks up which session the approval belongs to and answers in that session's name. The owner is
// copied out, so the answer is given after the table has been let go; it stays empty when the
// entry is missing or names no session.
std::expected<void, UiError> approve_any(const CallContext& call, std::uint64_t id,
                                         runtime::ApprovalDecision decision) {
  std::optional<std::string> owner;
  call.approvals.with([&](auto& table) {
    const auto it = table.find(id);
    if (it == table.end() || !it->second.view.is_object()) return;
    const auto session = it->second.view.find("session");
    if (session != it->second.view.end() && session->is_string()) owner = session->template get<std::string>();
  });
  return answer_approval(call, id, decision, owner);
}

// Follows the approval to its session, the session to its open chat, and the chat to its project,
// whose rule then decides. The person passes at once.
std::expected<void, UiError> approval_answerer_check(const CallContext& call, std::uint64_t id, bool person) {
  if (person) return {};
  bool pending = false;
  std::optional<std::string> owner;
  call.approvals.with([&](auto& table) {
    const auto it = table.find(id);
    if (it == table.end()) return;
    pending = true;
    const Json& view = it->second.view;
    const auto session = view.is_object() ? view.find("session") : view.end();
    if (session != view.end() && session->is_string()) owner = session->template get<std::string>();
  });
  // An id that is not pending passes, as there is nothing to guard; saying that it is gone is left
  // to the answering step.
  if (!pending) return {};
  const auto chat = owner ? call.chats.resolve(*owner) : nullptr;
  // Without an open chat the project is unknown, so the answer stays the person's own.
  if (!chat) return std::unexpected(ui_persons_own(kApprovalsAnswered));
  return project_answerer_check(call, chat->view().project, false);
}

namespace {

// Anyone but the person may answer only in a project that another runtime placed here. A store
// failure is returned as an error and does not count as permission. `refused` is called only when
// a refusal is due, which lets the two checks below differ in wording alone.
std::expected<void, UiError> answerer_check(const CallContext& call, std::string_view project, bool person,
                                            const std::function<UiError()>& refused) {
  if (person) return {};
  auto placed = held_origin_placed(call.store, project);
  if (!placed) return std::unexpected(std::move(placed).error());
  if (*placed) return {};
  return std::unexpected(refused());
}

}  // namespace

std::expected<void, UiError> project_answerer_check(const CallContext& call, std::string_view project, bool person) {
  return answerer_check(call, project, person, [] { return ui_persons_own(kApprovalsAnswered); });
}

std::expected<void, UiError> task_question_answerer_check(const CallContext& call, std::string_view project,
                                                          bool person) {
  return answerer_check(call, project, person, [] { return ui_refusal(std::string(kTaskQuestionAnswered)); });
}

// Filters the pending items by session and keeps their order; items without a string `session` are
// left out, and no match gives an empty array.
Json chat_approvals(const CallContext& call, std::string_view session) {
  Json out = Json::array();
  for (auto& item : call.approvals.items()) {
    const auto owner = item.find("session");
    if (owner != item.end() && owner->is_string() && owner->get_ref<const std::string&>() == session) {
      out.push_back(std::move(item));
    }
  }
  return out;
}

// Rebuilds a typed approval from its stored JSON. An absent member reads as null, so a missing
// session and one of the wrong type both give none.
std::optional<TypedApproval> approval_entry_request(std::uint64_t id, const Json& pending) {
  const auto member = [&](const char* key) {
    return pending.is_object() && pending.contains(key) ? pending.at(key) : Json();
  };
  auto request = rec::read<runtime::ApprovalRequest>(member("request"));
  if (!request) return std::nullopt;
  const Json session = member("session");
  if (!session.is_string()) return std::nullopt;
  return TypedApproval{session.get<std::string>(), std::move(*request), id};
}

std::expected<std::string, UiError> tidy_title(std::string_view title) {
  auto tidy = orchestrate::given_session_title(title);
  if (!tidy) return std::unexpected(ui_refusal(std::move(tidy).error()));
  return std::move(*tidy);
}

std::expected<void, UiError> rename_session(ChatSession& session, std::string_view title) {
  std::string tidy = QIV_TRY(tidy_title(title));
  // A title with nothing left after tidying counts as success and keeps the old one.
  if (tidy.empty()) return {};
  SessionRecord record = session.record();
  record.title = std::move(tidy);
  return store_changed(session, std::move(record));
}

// Gives the session's lock only while no turn runs. Each round checks for a turn, then waits up to
// 100 ms for the lock; a turn that starts during the wait is noticed in the next round and
// refused.
std::expected<ChatHandle::SessionLock, UiError> lock_idle_session(ChatHandle& chat, std::stop_token stop) {
  // The running check is made again at each interval, so a turn that begins
  // while this waits behind another call is refused too, not waited out.
  constexpr std::chrono::milliseconds kRecheck{100};
  for (;;) {
    if (chat.is_turn_running()) return std::unexpected(ui_refusal(std::string(kAgentWorking)));
    LimitedStop limited(stop, kRecheck);
    if (auto lock = chat.lock_session(limited.token())) return std::move(*lock);
    // The limited token ends a wait for either reason, so the caller's own stop is asked for
    // separately; if it is not set, only the interval ran out and the loop goes on.
    if (stop.stop_requested()) return std::unexpected(call_stopped());
  }
}

// The revision is the one the caller last saw: a window that read 3 is refused once the record
// stands at 4, so it can't overwrite a change it hasn't shown.
std::expected<void, UiError> set_execution_mode(ChatSession& session, std::uint64_t revision, ExecutionMode mode) {
  SessionRecord record = session.record();
  if (record.execution_mode_revision != revision) {
    return std::unexpected(ui_refusal("the execution mode changed in another window"));
  }
  // Setting the mode already in force stores nothing and leaves `updated_at` alone.
  if (!record.change_execution_mode(mode)) return {};
  record.updated_at = Timestamp::now();
  return store_changed(session, std::move(record));
}

// The chat on show is refreshed through the host, other chats through their own handle. Handles
// are compared by address, which relies on a session having one handle.
void refresh_changed_chat(Host& host, ChatHandle& chat, ChatSession& session) {
  if (host.chats().current().get() == &chat) {
    host.refresh_chat_view(chat, session);
  } else {
    chat.refresh_view(session);
  }
}

std::expected<void, UiError> check_execution_mode(ChatHandle& chat, ExecutionMode mode, std::uint64_t revision,
                                                  std::stop_token stop) {
  auto lock = chat.lock_session(std::move(stop));
  if (!lock) return std::unexpected(call_stopped());
  const SessionRecord& record = lock->session().record();
  // Both must match: the same mode under another revision is refused too.
  if (record.execution_mode != mode || record.execution_mode_revision != revision) {
    return std::unexpected(ui_refusal("the execution mode changed; review it and send again"));
  }
  return {};
}

}  // namespace qiv::ui
