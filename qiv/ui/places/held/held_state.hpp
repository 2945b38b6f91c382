// The live state of chats that other runtimes hold, and the approvals
// mirrored from them: one table in the host (HostHeldChats, reached through the places call), each
// step under its lock alone, events published after it is released.
//
//   for (const Json& approval : held_table_snapshot(host)) ...
//   close_mirrored_approval(host, session, "studio:7");   // one approval_closed when it was listed
//
// A held chat's stored record is changed only through update_held_chat
// (qiv/ui/chat/held_open.hpp), under the chat's writers' lock.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/held_chat.hpp"
#include "qiv/ui/places/places_call.hpp"

namespace qiv::ui {

// Every mirrored approval of every held chat; within one chat in arrival
// order.
std::vector<Json> held_table_snapshot(const PlacesCall& call);

// Whether some element has the same `id` value as `approval` (a missing id
// counts as null on either side).
bool approval_listed(const std::vector<Json>& list, const Json& approval);

// The first element whose `id` is the string `id`.
std::optional<Json> find_mirrored_approval(const std::vector<Json>& list, std::string_view id);

// Removes every mirrored approval of the session whose `id` is the string
// `id`; publishes {"kind": "approval_closed", "id"} once when any went.
void close_mirrored_approval(const PlacesCall& call, const std::string& session, const std::string& id);

// Keeps the copy layer's count of changed files with the chat's entry; a
// chat without an entry keeps none.
void held_chat_keep_changes(const PlacesCall& call, const std::string& session, std::uint64_t count);

// Why the held chat's place cannot be used now, in the person's words:
// NotAnswering while its link does not answer, a refusal otherwise; none
// while its link answers.
std::optional<UiError> held_place_check(const PlacesCall& call, const HeldChat& held);

// Gives the place's runtime a short while (kPlaceWait) to answer; what it
// reports is not looked at.
void held_place_wait_ready(const PlacesCall& call, const std::string& place, std::stop_token stop);

// Replaces the chat's summary with a runtime's answer when the chat has an
// entry; none is made.
void held_chat_keep_summary(const PlacesCall& call, const std::string& session, const Json& summary);

}  // namespace qiv::ui
