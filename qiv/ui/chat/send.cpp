/*
 * Takes a message for a chat and starts a turn with it. Under the host's send lock it picks the
 * named or current chat, settles model and execution mode, and reads the pictures; the first step
 * to fail returns its error before a turn begins. The lock is released before the wait on the
 * store, whose answer decides between started and refused.
 */
#include "qiv/ui/chat/send.hpp"

#include "qiv/core/text.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/chat/pictures.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/turns/chat_turn.hpp"
#include "qiv/ui/turns/turn_helpers.hpp"

namespace qiv::ui {

namespace {

// Sets the call's model on an idle chat.
std::expected<void, UiError> apply_model(ChatHandle& chat, const std::string& model, std::stop_token stop) {
  // A running turn keeps its model and this still reports success, so the send carries on to the
  // later checks.
  if (model.empty() || chat.is_turn_running()) return {};
  auto lock = chat.lock_session(std::move(stop));
  if (!lock) return std::unexpected(call_stopped());
  if (auto changed = lock->session().change_model(model); !changed) return std::unexpected(std::move(changed).error());
  chat.refresh_view(lock->session());
  return {};
}

std::expected<std::vector<TurnPicture>, UiError> prepare_pictures(ChatHandle& chat, const Json* images,
                                                                  std::stop_token stop) {
  const auto names = picture_names(images ? *images : Json());
  // Returning before the running check means a message without pictures is not refused here during
  // a turn.
  if (names.empty()) return std::vector<TurnPicture>{};
  if (chat.is_turn_running()) return std::unexpected(ui_refusal(std::string(kAlreadyWorking)));
  std::filesystem::path folder;
  {
    // This scope ends the session lock before the picture files are read, so disk work does not
    // hold up the session.
    auto lock = chat.lock_session(std::move(stop));
    if (!lock) return std::unexpected(call_stopped());
    auto found = chat_project_folder(lock->session());
    if (!found) return std::unexpected(ui_error(found.error()));
    folder = std::move(found->path);
  }
  return read_pictures(folder, names);
}

}  // namespace

CallResult send_message(Host& host, const Json& params, std::optional<std::string> session, std::stop_token stop) {
  const Params p(params);
  std::string text = p.text("text");
  // Only the test uses the trimmed text: " hi " is sent with its spaces, while "  " is refused.
  if (trim_unicode_whitespace(text).empty()) return std::unexpected(ui_refusal("nothing to send"));

  auto send = host.send_lock().acquire(stop);
  if (!send) return std::unexpected(call_stopped());

  std::shared_ptr<ChatHandle> chat;
  if (session) {
    auto found = find_chat(host, *session, p.text("model"), true, stop);
    if (!found) return std::unexpected(std::move(found).error());
    chat = std::move(*found);
    if (auto set = apply_model(*chat, p.text("model"), stop); !set) return std::unexpected(std::move(set).error());
  } else {
    // Without a session the current chat is used and the call's model parameter is not applied.
    chat = host.chats().current();
  }

  if (p.find("execution_mode")) {
    auto mode = p.typed<ExecutionMode>("execution_mode");
    if (!mode) return std::unexpected(std::move(mode).error());
    const std::uint64_t revision = p.count("execution_mode_revision").value_or(0);
    if (auto same = check_execution_mode(*chat, *mode, revision, stop); !same) return std::unexpected(std::move(same).error());
  }

  auto pictures = prepare_pictures(*chat, p.find("images"), stop);
  if (!pictures) return std::unexpected(std::move(pictures).error());

  auto begun = begin_chat_turn(host.shared_from_this(), chat, TurnInput{std::move(text), std::move(*pictures)});
  if (!begun) return std::unexpected(std::move(begun).error());
  // The turn is running: other chats may send while this one waits to hear
  // whether the store took its turn. A message it could not keep is refused,
  // so the person still has its text.
  send.reset();
  // The outer value is empty if the wait was stopped; the inner one holds the refusal text, or
  // nothing once the turn is stored.
  const auto stored = (*begun)->stored->wait(stop);
  if (!stored) return std::unexpected(call_stopped());
  if (*stored) return std::unexpected(ui_refusal(**stored));
  return Json{{"started", true}};
}

}  // namespace qiv::ui
