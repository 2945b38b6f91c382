// After each finished turn of a held chat, the changes waiting at its place
// are counted, kept with the chat's entry and told to the page, so the person
// sees how much a Bring would take.
//
//   start_held_chat_changes_refresh(host, held);   // a task of its own
//
// The count is the place's copy state's `count` (its changed, added,
// deleted and mode-changed paths, each once). A place that cannot be read,
// or a project gone here, leaves the count and the page as they were; the
// failure is not reported. It takes no copy lock: the query only reads.
#pragma once

#include <memory>
#include <stop_token>

#include "qiv/interact/interaction/held_chat.hpp"

namespace qiv::ui {

class Host;

// Refreshes the held chat from its holding runtime, counts, keeps the count
// (through the host's held-chat count route), publishes `place_changes` and
// the summary again when the chat is the one shown. A failed refresh of the
// chat itself ends it at once.
void held_chat_changes_refresh(Host& host, const interact::HeldChat& held, std::stop_token stop);

// The same as a task of the host's, owning its copy of the record.
void start_held_chat_changes_refresh(const std::shared_ptr<Host>& host, interact::HeldChat held);
// The same, from the host a call reaches (places_call.cpp).
void start_held_chat_changes_refresh(Host& host, interact::HeldChat held);

}  // namespace qiv::ui
