// Forgetting the held chats of one place, when the person removes its
// computer: everything this host keeps running for them goes, and the place
// is asked to let go of each chat's resources too.
//
//   held_chat_forget_resources(host, "lab", sessions, stop);   // never fails
//
// In this order: the project routes through the place are dropped; each
// session, one after the other, is sent `chat_forget_resources` {session}
// (its answer and its failure are ignored: the computer may be gone
// already); each session's resource subscriptions are dropped; each
// session's live state goes, one approval_closed published for each of its
// mirrored approvals in order; the place's watcher is ended and waited for;
// an open held chat among them is left and the local chat's summary
// published; then the summary the page shows and the working list. The
// `held_chat` records stay: removing the computer deletes them.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "qiv/ui/places/places_call.hpp"

namespace qiv::ui {

void held_chat_forget_resources(const PlacesCall& call, const std::string& place,
                                const std::vector<std::string>& sessions, std::stop_token stop);

}  // namespace qiv::ui
