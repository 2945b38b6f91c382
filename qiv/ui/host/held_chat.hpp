// Chats this host shows but another runtime holds: the record and its reads
// live with the interaction core; the host adds the working-list item.
//
//   auto item = held_working_item(store, session, input);  // for the working list
#pragma once

#include <optional>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/store/store.hpp"

namespace qiv::ui {

using interact::HeldChat;
using interact::held_chat_records_read;
using interact::held_chats_list;
using interact::kHeldChatKind;
using interact::store_get_held_chat;

// The working-list item {session, title, project, input, place} of a turn
// running in a held chat; none when the chat's record is missing or damaged.
std::optional<Json> held_working_item(store::Store& store, std::string_view session, std::string_view input);

}  // namespace qiv::ui
