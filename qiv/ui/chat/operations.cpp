#include "qiv/ui/chat/operations.hpp"

#include "qiv/core/text.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/ui/chat/session_control.hpp"

namespace qiv::ui {

namespace {

std::expected<void, std::string> store_changed(ChatSession& session, SessionRecord record) {
  SessionControl* control = session_control(session);
  if (!control) return std::unexpected(std::string(kSessionFixed));
  return control->store_record(std::move(record));
}

}  // namespace

std::expected<void, std::string> steer_chat(ChatHandle& chat, std::string text) {
  const bool running = chat.with_running_turn([&](RunningTurn& turn) {
    if (turn.steer) turn.steer->push(std::move(text));
  });
  if (!running) return std::unexpected(std::string("no turn is running"));
  return {};
}

std::expected<bool, std::string> cancel_chat(ChatHandle& chat) {
  std::shared_ptr<runtime::CancelScope> scope;
  if (!chat.with_running_turn([&](RunningTurn& turn) { scope = turn.cancel; })) return false;
  if (scope) {
    if (auto done = scope->cancel_and_finish(); !done) return std::unexpected(done.error().message);
  }
  return true;
}

std::expected<void, std::string> answer_approval(Host& host, std::uint64_t id, runtime::ApprovalDecision decision,
                                                 std::optional<std::string_view> session) {
  auto pending = session ? host.take_approval_of(id, *session) : host.take_approval(id);
  if (!pending) return std::unexpected(std::string("that approval is no longer pending"));
  // A turn that stopped waiting meanwhile simply never reads it.
  if (pending->decision) pending->decision->set(decision);
  Json event = Json::object();
  event["kind"] = "approval_closed";
  event["id"] = id;
  host.publish_event(std::move(event));
  return {};
}

Json chat_approvals(const Host& host, std::string_view session) {
  Json out = Json::array();
  for (auto& item : host.approval_items()) {
    const auto owner = item.find("session");
    if (owner != item.end() && owner->is_string() && owner->get_ref<const std::string&>() == session) {
      out.push_back(std::move(item));
    }
  }
  return out;
}

std::string tidy_title(std::string_view title) {
  std::string joined;
  for (const auto word : split_unicode_whitespace(title)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return clip_chars_total(joined, 80);
}

std::expected<void, std::string> rename_session(ChatSession& session, std::string_view title) {
  std::string tidy = tidy_title(title);
  if (tidy.empty()) return {};
  SessionRecord record = session.record();
  record.title = std::move(tidy);
  return store_changed(session, std::move(record));
}

std::expected<void, std::string> set_execution_mode(ChatSession& session, std::uint64_t revision,
                                                    ExecutionMode mode) {
  SessionRecord record = session.record();
  if (record.execution_mode_revision != revision) {
    return std::unexpected(std::string("the execution mode changed in another window"));
  }
  if (!record.change_execution_mode(mode)) return {};
  record.updated_at = Timestamp::now();
  return store_changed(session, std::move(record));
}

std::expected<void, std::string> check_execution_mode(ChatHandle& chat, ExecutionMode mode, std::uint64_t revision,
                                                      std::stop_token stop) {
  auto lock = chat.lock_session(std::move(stop));
  if (!lock) return std::unexpected(std::string("stopped"));
  const SessionRecord& record = lock->session().record();
  if (record.execution_mode != mode || record.execution_mode_revision != revision) {
    return std::unexpected(std::string("the execution mode changed; review it and send again"));
  }
  return {};
}

}  // namespace qiv::ui
