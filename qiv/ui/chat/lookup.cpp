/*
 * Finds the live handle of a session or opens one from the store. A first look without the lock
 * answers chats already open; otherwise the openings lock is taken, the look is repeated together
 * with the table of shared handles, and only then is the store read. The lock is held until
 * return, so checking, opening and registering form one step for competing lookups.
 */
#include "qiv/ui/chat/lookup.hpp"

#include "qiv/store/conversations.hpp"
#include "qiv/ui/chat/operations.hpp"

namespace qiv::ui {

namespace {

// The chat of that session already open here or shared by another call.
std::shared_ptr<ChatHandle> open_or_shared(HostChats& chats, std::string_view session) {
  if (auto chat = chats.resolve(session)) return chat;
  auto transient = chats.stored_openings().transient.lock();
  // The table holds weak pointers, so it keeps no chat alive; entries whose last holder is gone
  // are swept out on each look.
  std::erase_if(*transient, [](const auto& entry) { return entry.second.expired(); });
  // The last holder may let go just after the sweep; the pointer is then null and the caller opens
  // the chat anew.
  if (const auto it = transient->find(session); it != transient->end()) return it->second.lock();
  return nullptr;
}

}  // namespace

std::expected<std::shared_ptr<ChatHandle>, UiError> find_chat(const CallContext& call, std::string_view session,
                                                              std::string_view model, bool keep,
                                                              std::stop_token stop) {
  if (session.empty()) return std::unexpected(ui_refusal("which chat?"));
  HostChats& chats = call.chats;
  if (auto chat = chats.resolve(session)) return chat;

  auto& openings = chats.stored_openings();
  // An optional hook, run after the first look has failed and before the wait for the lock.
  if (openings.before_open) openings.before_open();
  auto turn = openings.lock.acquire(stop);
  if (!turn) return std::unexpected(call_stopped());

  // Another lookup may have opened it while this one waited.
  std::shared_ptr<ChatHandle> chat = open_or_shared(chats, session);
  // Remembered because the model is applied, and a shared entry added, only for a handle made by
  // this call.
  const bool opened_here = !chat;
  if (opened_here) {
    auto stored = store::store_session_get(call.store, session);
    if (!stored) return std::unexpected(ui_error_message(std::move(stored).error()));
    if (!*stored) return std::unexpected(ui_not_found("there is no chat `" + std::string(session) + "` here"));
    const auto project = (*stored)->find("project");
    ChatOpening opening;
    opening.session = std::string(session);
    opening.project = project != (*stored)->end() && project->is_string() ? project->get<std::string>() : "";
    auto made = chats.open(opening);
    if (!made) return std::unexpected(std::move(made).error());
    chat = std::move(*made);

    if (!model.empty()) {
      auto lock = chat->lock_session(stop);
      if (!lock) return std::unexpected(call_stopped());
      auto changed = lock->session().change_model(model);
      if (changed) {
        chat->refresh_view(lock->session());
      } else if (keep) {
        // Returning here comes before the chat is kept, so a failed model change leaves no kept
        // chat behind.
        return std::unexpected(std::move(changed).error());
      }
    }
  }

  if (keep) {
    // A chat kept already was answered by resolve_chat, so nothing running
    // is ever replaced here.
    chats.keep(std::string(session), chat);
    // The kept chats now answer for this session, so its shared entry is no longer needed.
    openings.transient.lock()->erase(std::string(session));
  } else if (opened_here) {
    openings.transient.lock()->insert_or_assign(std::string(session), chat);
  }
  return chat;
}

}  // namespace qiv::ui
