/*
 * Builds the JSON the page gets for a chat held by another runtime, out of the stored record, the
 * live entry in call.held and this store's project. held_chat_live_view lays these over the open
 * local chat's scope; held_chat_page_state adds the running turn and the events to that view,
 * while held_chat_sessions makes its list rows without it. Live values are copied out of the table
 * inside a call.held.with step and worked on afterwards. Live data that is absent or of the wrong
 * JSON type gives way to the record, the scope or an empty value.
 */
#include "qiv/ui/places/held/held_view.hpp"

#include <map>
#include <utility>

#include "qiv/core/timestamp.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host_parts.hpp"

namespace qiv::ui {

namespace {

// An absent time and one that cannot be formatted both become JSON null, so a caller can set its
// key either way.
Json time_text(const std::optional<Timestamp>& at) {
  if (!at) return Json();
  auto text = format_rfc3339(*at);
  return text ? Json(std::move(*text)) : Json();
}

// A failed project read counts as no project.
std::optional<Project> stored_project(const PlacesCall& call, const std::string& id) {
  auto project = store::store_project_get(call.store, id);
  // The outer layer is the outcome of the read, the inner one whether a project was found; both
  // must hold before the double dereference.
  if (!project || !*project) return std::nullopt;
  return std::move(**project);
}

// Counts bytes. A text shorter than n comes back whole: with n = 8, "abcde" stays "abcde".
std::string first_chars(const std::string& text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

// The answer is "gone" both without a links registry and when the status found for the place has
// no name.
std::string link_state(const PlacesCall& call, const std::string& place) {
  const auto links = call.engine.links();
  if (!links) return "gone";
  return std::string(interact::link_status_name(links->status(place)).value_or("gone"));
}

}  // namespace

Json held_place_view(const PlacesCall& call, const HeldChat& held) {
  return Json{{"name", held.place}, {"state", link_state(call, held.place)}};
}

Json held_chat_live_view(const PlacesCall& call, const HeldChat& held) {
  struct Live {
    Json summary;
    bool running = false;
    std::uint64_t changes = 0;
  };
  // The three values are copied in one step, so they belong to the same moment. Without an entry
  // they are a null summary, not running and 0 changes.
  const Live live = call.held.with([&](const HeldChatTable& table) {
    const auto it = table.find(held.session);
    if (it == table.end()) return Live{};
    return Live{it->second.summary, it->second.running.has_value(), it->second.changes};
  });

  Json view = chat_resource_scope(call);
  // The scope already carries a project, and that one stays when the record's project is not
  // stored here.
  if (auto project = stored_project(call, held.project)) {
    view["project"] = Json{{"id", project->id},
                           {"name", project->name},
                           {"target", project->target},
                           {"current", true},
                           {"workspace", project->workspace ? Json(*project->workspace) : Json()}};
  }

  const Json* own_session = nullptr;
  if (live.summary.is_object()) {
    if (const auto it = live.summary.find("session"); it != live.summary.end() && it->is_object()) own_session = &*it;
  }
  // The live session is taken whole or not at all: a key it lacks, such as "short", is not filled
  // in from the record.
  Json session = own_session ? *own_session
                             : Json{{"id", held.session},
                                    {"short", first_chars(held.session, 8)},
                                    {"title", held.title},
                                    {"created_at", time_text(held.created_at)},
                                    {"updated_at", time_text(held.updated_at)},
                                    {"turns", held.turns},
                                    {"tokens", 0},
                                    {"current", true}};
  session["project"] = held.project;
  // The name follows whatever project the view ended up with, so it is the scope's project name
  // when the record's project is not stored here.
  const Json project_view = view.value("project", Json());
  session["project_name"] = project_view.is_object() ? project_view.value("name", Json()) : Json();
  view["session"] = std::move(session);

  // A live model counts only if it is text, then comes a non-empty one of the record; failing
  // both, the scope's model stays. The object check must come first because value() throws on
  // other JSON types.
  if (live.summary.is_object() && live.summary.value("model", Json()).is_string()) {
    view["model"] = live.summary["model"];
  } else if (!held.model.empty()) {
    view["model"] = held.model;
  }
  // The mode is the holding runtime's; the local chat's would be sent back
  // there as a stale revision.
  for (const char* key : {"execution_mode", "execution_mode_revision"}) {
    const Json theirs = live.summary.is_object() ? live.summary.value(key, Json()) : Json();
    if (theirs.is_null()) {
      view.erase(key);
    } else {
      view[key] = theirs;
    }
  }
  const Json grants = live.summary.is_object() ? live.summary.value("grants", Json()) : Json();
  // Set in each case, so grants that came with the local scope are not shown for the held chat.
  view["grants"] = grants.is_null() ? Json::array() : grants;
  view["running"] = live.running;
  view["changes"] = live.changes;
  view["place"] = held_place_view(call, held);
  // These are the ids to address the chat at its holder: the project here is the remote one,
  // unlike the local id in session["project"].
  view["location"] = Json{{"runtime", held.runtime}, {"project", held.remote_project}, {"session", held.session}};
  return view;
}

std::optional<HeldChat> open_held_chat_record(const PlacesCall& call) {
  const auto session = call.held.current();
  if (!session) return std::nullopt;
  return store_get_held_chat(call.store, *session);
}

std::optional<HeldChat> held_chat_of_call(const PlacesCall& call, const Json& params, std::string_view key) {
  if (params.is_object()) {
    // A missing, empty or non-text name means the open chat. A name that is given but not stored
    // yields none, so a call meant for one chat does not land on another.
    if (const auto it = params.find(key); it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return store_get_held_chat(call.store, it->get_ref<const std::string&>());
    }
  }
  return open_held_chat_record(call);
}

HeldPageState held_chat_page_state(const PlacesCall& call, const HeldChat& held) {
  HeldPageState state;
  for (const auto& event : call.hub->session_events(held.session).events) state.events.push_back(*event);
  // Decided before the table is entered: events the hub kept win, and the mirror's list is used
  // only when there are none. The two are not joined, which could show an event twice.
  const bool kept = !state.events.empty();
  call.held.with([&](const HeldChatTable& table) {
    const auto it = table.find(held.session);
    if (it == table.end()) return;
    state.running = it->second.running;
    if (!kept) state.events = it->second.live;
  });
  // This enters the table itself, so it is called after the step above has ended and not inside
  // it.
  state.view = held_chat_live_view(call, held);
  return state;
}

std::vector<Json> held_chat_sessions(const PlacesCall& call, const std::optional<std::string>& project) {
  const auto current = call.held.current();
  std::map<std::string, std::string> names;
  // If the list cannot be read, the names stay empty and the rows carry an empty project_name.
  if (auto projects = store::store_project_list(call.store)) {
    for (const Project& each : *projects) names.emplace(each.id, each.name);
  }
  // The records are read first and the live states copied after, each under
  // its own lock for one step.
  const auto chats = held_chats_list(call.store, project ? std::optional<std::string_view>(*project) : std::nullopt);
  struct Live {
    Json participants;
    bool working = false;
  };
  std::map<std::string, Live> live;
  call.held.with([&](const HeldChatTable& table) {
    for (const HeldChat& chat : chats) {
      const auto it = table.find(chat.session);
      if (it == table.end()) continue;
      Live& row = live[chat.session];
      row.working = it->second.running.has_value();
      const Json& summary = it->second.summary;
      const Json session = summary.is_object() ? summary.value("session", Json()) : Json();
      const Json people = session.is_object() ? session.value("participants", Json()) : Json();
      // Participants that are not an array are dropped, which leaves null in the row.
      if (people.is_array()) row.participants = people;
    }
  });

  std::vector<Json> out;
  for (const HeldChat& chat : chats) {
    const auto name = names.find(chat.project);
    const auto state = live.find(chat.session);
    Json row{{"id", chat.session},
             {"short", first_chars(chat.session, 8)},
             {"title", chat.title},
             {"project", chat.project},
             {"project_name", name != names.end() ? name->second : std::string()},
             {"created_at", time_text(chat.created_at)},
             {"updated_at", time_text(chat.updated_at)},
             {"turns", chat.turns},
             {"tokens", 0},
             {"current", current == chat.session},
             {"place", held_place_view(call, chat)},
             {"participants", state != live.end() ? state->second.participants : Json()}};
    // The key is present only while a turn runs; an idle chat has no "working" at all, not a false
    // one.
    if (state != live.end() && state->second.working) row["working"] = true;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace qiv::ui
