/*
 * Moves questions from a chat's approval channel into the host's pending table and brings the
 * answers back. For each question the forwarder adds an entry, publishes it and starts a waiter
 * task. The page's side, answer_approval and close_chat_approvals, removes entries and reaches the
 * waiter through the entry's decision slot. Whoever erases the entry publishes the closing event,
 * so it goes out once however answer, close and a leaving asker fall together. Publishing and
 * giving to a slot happen after the table has been released.
 */
#include "qiv/ui/turns/approvals.hpp"

#include <vector>

#include "qiv/interact/interaction/action_labels.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/views/activity.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

namespace {

using runtime::ApprovalDecision;

void publish_closed(const CallContext& call, std::uint64_t id) {
  call.hub->publish(page_event(ApprovalClosed{.id = id}));
}

// True for just one caller per id, since erase reports whether the entry was still there; that
// caller owes the page the closing event.
bool remove_entry(Host& host, std::uint64_t id) {
  return host.approvals().with([&](auto& table) { return table.erase(id) > 0; });
}

// Waits for the first of: the person's answer or the entry's closing (the
// slot), the asker leaving, the host closing. A decision goes to the asker;
// one that arrives as the asker leaves is refused by the reply, quietly.
void wait_for_answer(Host& host, std::uint64_t id, interact::PendingApproval& question,
                     const std::shared_ptr<ApprovalDecisionSlot>& slot, std::stop_token host_stop) {
  // closed() watches a single token, so the slot's wake and the host's stop are joined into one.
  runtime::LinkedStop woken({slot->woken(), host_stop});
  question.closed(woken.token());
  // Two layers: the outer is empty when nothing was put in the slot (the asker left, or the host
  // is closing), the inner when the entry was closed without a decision. Only a real decision is
  // passed on.
  if (const auto given = slot->given(); given && *given) question.answer(**given);
  // After an answer or a chat's close the entry is already gone and its event published, so this
  // acts only when the asker left or the host stops.
  if (remove_entry(host, id)) publish_closed(host, id);
}

// The view is more than display: answer_approval and close_chat_approvals later read `session` and
// `request.agent` from it to tell whose question it is.
Json dressed_view(Host& host, const ChatTurnServices& services, const runtime::ApprovalRequest& request,
                  const std::shared_ptr<ChatHandle>& chat) {
  Json view = Json::object();
  view["request"] = rec::write_value(request);
  view["line"] = interact::action_approval_label(services.labels, request);
  view["title"] = approval_heading(request);
  view["choices"] = rec::write_value(approval_choices(request));
  Json session = nullptr;
  Json title = nullptr;
  // An agent's question keeps a null session, and so does one whose chat is already gone. Only a
  // caller without a session can answer it, and the chat's close passes it by.
  if (!request.agent && chat) {
    const ChatView chat_view = chat->view();
    session = chat_view.session;
    title = chat_view.title;
  }
  view["session"] = std::move(session);
  view["chat"] = std::move(title);
  view["project"] = request.task && services.task_project ? services.task_project(host, *request.task) : Json();
  // Stays in the table; the page event built in forward does not carry it.
  view["asked_ms"] = services.clock->unix_ms();
  return view;
}

void forward(const std::shared_ptr<Host>& host, interact::PendingApprovals& pending,
             const std::weak_ptr<ChatHandle>& chat, std::stop_token stop) {
  const ChatTurnServices& services = turn_services_of(*host);
  // Ends when stop is requested or the channel is closed and drained.
  while (auto routed = pending.recv(stop)) {
    auto slot = std::make_shared<ApprovalDecisionSlot>();
    const Json view = dressed_view(*host, services, routed->request(), chat.lock());
    // The entry goes in before the event goes out, so a page that answers at once finds the id.
    const std::uint64_t id = host->add_approval(PendingApproval{view, slot});

    const auto field = [&](const char* key) { return view.value(key, Json()); };
    Json event = page_event(ApprovalEvent{.id = id,
                                          .request = field("request"),
                                          .line = field("line"),
                                          .title = field("title"),
                                          .choices = field("choices"),
                                          .session = field("session"),
                                          .chat = field("chat"),
                                          .project = field("project")});
    if (services.wake_push) services.wake_push(host);
    host->publish_event(std::move(event));

    // Dropped unanswered, the question tells its asker no decision will come.
    const bool started = host->spawn_task(
        "qiv-approval-waiter",
        [weak = std::weak_ptr(host), id, question = std::move(*routed), slot](std::stop_token task_stop) mutable {
          // The waiter holds the host weakly. If the host is gone, the question is dropped
          // unanswered along with the task.
          if (auto strong = weak.lock()) wait_for_answer(*strong, id, question, slot, std::move(task_stop));
        });
    // With no waiter to retire the entry, it is done here, unless somebody removed it in the
    // meantime.
    if (!started && remove_entry(*host, id)) publish_closed(*host, id);
  }
}

}  // namespace

bool start_approval_forwarder(const std::shared_ptr<Host>& host, interact::PendingApprovals pending,
                              std::weak_ptr<ChatHandle> chat) {
  return host->spawn_task("qiv-approval-forwarder", [strong = host, pending = std::move(pending),
                                                     chat = std::move(chat)](std::stop_token stop) mutable {
    forward(strong, pending, chat, std::move(stop));
    // Questions still queued when the host stops are refused.
    { auto drained = std::move(pending); }
    // The task's own hold on the host ends here, after the queue has been refused, and need not
    // wait for the closure to be destroyed.
    strong.reset();
  });
}

ChatOpened forward_chat_approvals() {
  return [](const std::shared_ptr<Host>& host, std::weak_ptr<ChatHandle> weak) {
    const auto chat = weak.lock();
    auto lock = chat ? chat->lock_session({}) : std::nullopt;
    auto pending = lock ? lock->session().take_approvals() : std::nullopt;
    // The session is released before the forwarder starts; only the receiving half is needed from
    // here on.
    lock.reset();
    if (pending) start_approval_forwarder(host, std::move(*pending), std::move(weak));
  };
}

std::expected<void, UiError> answer_approval(const CallContext& call, std::uint64_t id, ApprovalDecision decision,
                                             const std::optional<std::string>& session) {
  std::optional<UiError> refusal;
  std::shared_ptr<ApprovalDecisionSlot> slot;
  call.approvals.with([&](auto& table) {
    const auto it = table.find(id);
    if (it == table.end()) {
      refusal = ui_not_found(std::string(kNoLongerPending));
      return;
    }
    const Json owner = it->second.view.is_object() ? it->second.view.value("session", Json()) : Json();
    // An entry without a session matches only a caller without one; an entry of "a" matches only a
    // caller in "a". The check comes before the erase, so a wrong caller leaves the question
    // pending for the right one.
    const bool same =
        owner.is_null() ? !session : (owner.is_string() && session && owner.get<std::string>() == *session);
    if (!same) {
      refusal = ui_refusal(std::string(kOtherConversation));
      return;
    }
    slot = std::move(it->second.decision);
    table.erase(it);
  });
  if (refusal) return std::unexpected(std::move(*refusal));
  // The entry is gone whatever the slot says next, so the page is told in either case.
  publish_closed(call, id);
  // A slot that turns the decision away is reported just like an unknown id.
  if (!slot || !slot->give(decision)) return std::unexpected(ui_not_found(std::string(kNoLongerPending)));
  return {};
}

void close_chat_approvals(const CallContext& call, std::string_view session) {
  std::vector<std::uint64_t> closed;
  std::vector<std::shared_ptr<ApprovalDecisionSlot>> slots;
  call.approvals.with([&](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      const Json& view = it->second.view;
      const Json* request = view.is_object() && view.contains("request") ? &view["request"] : nullptr;
      const bool from_agent =
          request && request->is_object() && request->contains("agent") && !(*request)["agent"].is_null();
      const bool ours = view.is_object() && view.contains("session") && view["session"].is_string() &&
                        view["session"].get_ref<const std::string&>() == session;
      // All three must hold: an entry whose view has no request, an agent's question and another
      // session's question stay pending.
      if (request && !from_agent && ours) {
        closed.push_back(it->first);
        slots.push_back(std::move(it->second.decision));
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  });
  for (const auto& slot : slots) {
    // An empty decision wakes the waiter, which then drops the question without answering it.
    if (slot) slot->give(std::nullopt);
  }
  for (const std::uint64_t id : closed) publish_closed(call, id);
}

}  // namespace qiv::ui
