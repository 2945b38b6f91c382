/*
 * Answers small questions about the host's state for calls that hold only a context. The working
 * list is gathered from the host's own chats and the held table, then published whole to the hub,
 * so a reader replaces its list instead of merging changes. Project lookups turn store failures
 * and unusable ids into errors the page can show.
 */
#include "qiv/ui/host/call_reads.hpp"

#include <algorithm>
#include <utility>

#include "qiv/store/projects.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/chat_call.hpp"
#include "qiv/ui/host/computer_use.hpp"
#include "qiv/ui/host/current_view.hpp"
#include "qiv/ui/host/held_chat.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/page_events.hpp"

namespace qiv::ui {

Json working_list(const ChatCall& call) {
  const HostChats& chats = call.chats;
  Json list = Json::array();
  // Taken once, so the kept-chat check below compares against the same chat even if the current
  // one changes meanwhile.
  const auto current = chats.current();
  if (auto view = current->running_view()) list.push_back(std::move(*view));

  const std::vector<std::shared_ptr<ChatHandle>> open = chats.open_list();
  for (const auto& chat : open) {
    if (auto view = chat->running_view()) list.push_back(std::move(*view));
  }

  for (const auto& chat : chats.kept_list()) {
    // Kept chats can repeat ones already visited, compared by handle: with current A, open B and
    // kept A, B, C, only C is looked at here.
    if (chat == current || std::find(open.begin(), open.end(), chat) != open.end()) continue;
    if (auto view = chat->running_view()) list.push_back(std::move(*view));
  }

  // Running entries are copied out first, so the store is read after the visit to the held table
  // has ended.
  std::vector<std::pair<std::string, std::string>> held;
  call.held.with([&](const HeldChatTable& table) {
    for (const auto& [session, entry] : table) {
      if (entry.running) held.emplace_back(session, *entry.running);
    }
  });
  for (const auto& [session, input] : held) {
    if (auto item = held_working_item(call.store, session, input)) list.push_back(std::move(*item));
  }
  return list;
}

void publish_working(const ChatCall& call) { call.hub->publish(page_event(WorkingEvent{.working = working_list(call)})); }

namespace {

Json scope_of(const HostChats& chats, const std::string& runtime_id) {
  const auto chat = chats.current();
  ChatView view = chat->view();
  // The summary is null when its JSON could not be written; starting from an empty object then
  // still gives the page `running` and `location`.
  Json out = view.summary.is_object() ? std::move(view.summary) : Json::object();
  out["running"] = chat->is_turn_running();
  Json location = Json::object();
  location["runtime"] = runtime_id;
  location["project"] = view.project;
  location["session"] = view.session;
  out["location"] = std::move(location);
  return out;
}

}  // namespace

Json chat_resource_scope(const ChatCall& call) { return scope_of(call.chats, call.runtime_id); }

std::expected<Project, UiError> chat_project(const ChatCall& call) {
  const auto view = call.chats.view();
  if (!view) return std::unexpected(ui_not_found("no project"));
  return view->project;
}

std::string no_project_here_sentence(std::string_view id) {
  return "there is no project `" + std::string(id) + "` here";
}

UiError no_project_here(std::string_view id) { return ui_refusal(no_project_here_sentence(id)); }

std::expected<Project, UiError> local_project(const ChatCall& call, std::string_view id) {
  auto found = store::store_project_get(call.store, id);
  if (!found) return std::unexpected(ui_error_message(std::move(found).error()));
  // The outer result is the store's failure, the inner one whether the id exists. A project under
  // a parent gets the same refusal as a missing one.
  if (!*found || (*found)->parent) {
    return std::unexpected(no_project_here(id));
  }
  return std::move(**found);
}

Json computer_hazard_view(const CallContext& call) {
  return call.computer_use ? call.computer_use->hazard_value() : Json();
}

}  // namespace qiv::ui
