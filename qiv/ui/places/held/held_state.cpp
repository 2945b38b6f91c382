/*
 * Reads and edits the shared table of held chats, keyed by session, through callbacks given to
 * `call.held.with`. Each callback copies its result out or returns a flag, so lookups run on
 * copies and the closing event goes out once the callback has returned. Edits change entries that
 * already exist and never add one. The place checks go to the engine's links and the host's places
 * instead of the table.
 */
#include "qiv/ui/places/held/held_state.hpp"

#include <algorithm>

#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/places.hpp"

namespace qiv::ui {

namespace {

// A non-object and an object without `id` both give null, so callers can compare or test the
// result without checking the approval's shape first.
Json id_of(const Json& approval) { return approval.is_object() ? approval.value("id", Json()) : Json(); }

}  // namespace

std::vector<Json> held_table_snapshot(const PlacesCall& call) {
  return call.held.with([](const HeldChatTable& table) {
    std::vector<Json> out;
    for (const auto& [session, entry] : table) {
      if (!entry.approvals.is_array()) continue;
      for (const Json& approval : entry.approvals) out.push_back(approval);
    }
    return out;
  });
}

bool approval_listed(const std::vector<Json>& list, const Json& approval) {
  const Json id = id_of(approval);
  return std::ranges::any_of(list, [&](const Json& item) { return id_of(item) == id; });
}

std::optional<Json> find_mirrored_approval(const std::vector<Json>& list, std::string_view id) {
  for (const Json& item : list) {
    const Json own = id_of(item);
    // The type test has to come first, since `get_ref` throws when the value is not a string.
    if (own.is_string() && own.get_ref<const std::string&>() == id) return item;
  }
  return std::nullopt;
}

void close_mirrored_approval(const PlacesCall& call, const std::string& session, const std::string& id) {
  const bool removed = call.held.with([&](HeldChatTable& table) {
    const auto it = table.find(session);
    if (it == table.end() || !it->second.approvals.is_array()) return false;
    Json& approvals = it->second.approvals;
    const auto before = approvals.size();
    // Survivors keep their order. Closing rt:1 in [rt:1, rt:2, rt:1] leaves one of three, so the
    // size differs and the result is true.
    Json kept = Json::array();
    for (Json& item : approvals) {
      const Json own = id_of(item);
      if (!(own.is_string() && own.get_ref<const std::string&>() == id)) kept.push_back(std::move(item));
    }
    approvals = std::move(kept);
    return approvals.size() != before;
  });
  if (removed) call.hub->publish(page_event(ApprovalClosed{.id = id}));
}

void held_chat_keep_changes(const PlacesCall& call, const std::string& session, std::uint64_t count) {
  call.held.with([&](HeldChatTable& table) {
    if (const auto it = table.find(session); it != table.end()) it->second.changes = count;
  });
}

std::optional<UiError> held_place_check(const PlacesCall& call, const HeldChat& held) {
  const auto links = call.engine.links();
  // Without a links registry no place can be looked up, so the refusal is built from the place's
  // name alone.
  if (!links) return ui_refusal(interact::not_set_up_here(held.place));
  auto refused = interact::held_chat_link_check(*links, held);
  if (!refused) return std::nullopt;
  return ui_link_error(std::move(*refused));
}

void held_place_wait_ready(const PlacesCall& call, const std::string& place, std::stop_token stop) {
  const Places& places = call.places;
  // Returns at once when the host has no held chats, and likewise below when the place is not
  // found.
  if (!places.held_chats) return;
  if (auto found = find_place(places.links.get(), place)) {
    places.held_chats->wait_for_place(*found, kPlaceWait, std::move(stop));
  }
}

void held_chat_keep_summary(const PlacesCall& call, const std::string& session, const Json& summary) {
  call.held.with([&](HeldChatTable& table) {
    if (const auto it = table.find(session); it != table.end()) it->second.summary = summary;
  });
}

}  // namespace qiv::ui
