// The relay of a holding runtime's page events to this host's pages: which
// of them pass, in which form, and what they change on the way (the held
// chat's live state, its stored record, the mirrored approvals).
//
//   apply_held_event(host, "lab", event);   // from the place's watcher, in arrival order
//
// Ten kinds pass, each reduced to its own keys in their order (keys the
// event lacks are left out): text, term, proc, orch, event, approval,
// turn_started, turn_finished, files_changed, approval_closed. An event of
// a chat whose record is not on this place, a `ref` that does not read or
// that names a resource not reached through this place, a kind outside the
// ten, is dropped without a word.
//
// - approval: mirrored once as "<runtime>:<id>" (a second copy of one
//   approval is dropped), the paired devices woken, then published.
// - turn_started: the chat's `running` set, its `live` emptied, then
//   published with the working list.
// - turn_finished: `running` cleared, `live` emptied, each mirrored approval
//   of the chat closed (one approval_closed each, first), the record's
//   `updated_at` set now and `turns` raised to index + 1 when it was lower
//   (it never goes down), the event published with `summary` (the chat's
//   view when it is the one shown, else null) and the working list; then
//   the changes waiting at the place are counted in the background.
// - approval_closed: the mirrored approval of this place with that remote
//   id is closed.
//
// Every lock is held for its own table step alone; events are published
// after it is released.
#pragma once

#include <span>
#include <string_view>

#include "qiv/core/json.hpp"

namespace qiv::ui {

class Host;

void apply_held_event(Host& host, std::string_view place, const Json& event);

// A new object holding, for each key in order, a copy of the source's value
// when it has that key.
Json json_pick_keys(const Json& source, std::span<const std::string_view> keys);

}  // namespace qiv::ui
