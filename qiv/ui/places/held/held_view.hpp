// How a chat that another runtime holds looks from this host: its summary
// view (the open local chat's scope with the held chat's own keys set), its
// place and link state, its page state, and its rows in the session list.
//
//   Json view = held_chat_live_view(call, held);    // the "summary" the page shows
//   refresh_current_held_chat(host, held);          // (qiv/ui/chat/held_open.hpp) republishes it
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/held_chat.hpp"
#include "qiv/ui/places/places_call.hpp"

namespace qiv::ui {

// {name: the place, state: "starting", "ok", "down", "refused", "too_old",
// or "gone" without a link of that name}.
Json held_place_view(const PlacesCall& call, const HeldChat& held);

// The held chat's summary view, built from the record, its live state and
// this store's project.
Json held_chat_live_view(const PlacesCall& call, const HeldChat& held);

// The stored record of the open held chat; none when no held chat is open
// or its record does not read.
std::optional<HeldChat> open_held_chat_record(const PlacesCall& call);

// The held chat a call names by `key` (a non-empty text), else the open
// one; none for a named session that is not stored.
std::optional<HeldChat> held_chat_of_call(const PlacesCall& call, const Json& params, std::string_view key);

// What the page state shows of an open held chat.
struct HeldPageState {
  std::optional<std::string> running;
  Json view;
  std::vector<Json> events;
};
HeldPageState held_chat_page_state(const PlacesCall& call, const HeldChat& held);

// The session rows of the held chats of a project (of all projects when
// none is given), most recently updated first.
std::vector<Json> held_chat_sessions(const PlacesCall& call, const std::optional<std::string>& project);

}  // namespace qiv::ui
