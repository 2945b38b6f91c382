/*
 * Starts from a copy of the chat's stored summary and lays current values over it: the running
 * flag and location from the handle, then the participants from the store. The store is asked with
 * the ids found in the summary itself, so a summary without them is answered early.
 */
#include "qiv/ui/chat/summary.hpp"

#include <set>

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/work/participants.hpp"

namespace qiv::ui {

namespace {

// The pointer leads into `value` and holds only while that is unchanged.
const Json* text_id(const Json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || !it->is_object()) return nullptr;
  const auto id = it->find("id");
  return id != it->end() && id->is_string() ? &*id : nullptr;
}

}  // namespace

Json local_resource_location(const CallContext& call, const ChatHandle& chat) {
  const ChatView view = chat.view();
  Json location = Json::object();
  location["runtime"] = call.runtime_id;
  location["project"] = view.project;
  location["session"] = view.session;
  return location;
}

Json chat_summary_value(const CallContext& call, const ChatHandle& chat) {
  const ChatView view = chat.view();
  Json out = view.summary.is_object() ? view.summary : Json::object();
  out["running"] = chat.is_turn_running();
  out["location"] = local_resource_location(call, chat);

  const Json* project = text_id(out, "project");
  const Json* session = text_id(out, "session");
  if (!project || !session) return out;
  // Copied, because `session` points into the object that is rewritten below.
  const std::string session_id = session->get<std::string>();
  auto found = orchestrate::conversation_participants(call.store, project->get<std::string>(), {session_id});
  // Stays null when the read fails; a successful read that finds nobody gives an empty array
  // instead.
  Json participants;
  if (found) {
    participants = Json::array();
    if (const auto it = found->find(session_id); it != found->end()) {
      for (const auto& name : it->second) participants.push_back(name);
    }
  } else {
    log::warn("qiv_ui::host", "could not read addressed chat participants", {{"error", found.error().message}});
  }
  // A session summary carrying participants lists them first.
  Json& target = out["session"];
  if (target.contains("participants")) {
    target["participants"] = std::move(participants);
  } else {
    // Rebuilt to put the new key in front: {id, title} becomes {participants, id, title}.
    Json ordered = Json::object();
    ordered["participants"] = std::move(participants);
    for (auto& [key, value] : target.items()) ordered[key] = std::move(value);
    target = std::move(ordered);
  }
  return out;
}

}  // namespace qiv::ui
