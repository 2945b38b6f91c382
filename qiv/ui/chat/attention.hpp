// Attention items of a chat marked seen: a chat taken up in the window has
// its own finished and failed items cleared from the pending list (a
// question stays until it is answered).
//
// The cleared mark is the store record of kind "attention_cleared", id the
// item's id, scope its project: {"id": item id, "at_ms": now, "by": null}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/store/store.hpp"

namespace qiv::ui {

class Host;

inline constexpr std::string_view kAttentionClearedKind = "attention_cleared";

// Writes the cleared mark of each item that is not a question and belongs
// to the chat `session`; answers how many were written. An item that does
// not read and a write that fails are skipped.
std::size_t clear_chat_attention(store::Store& store, const std::vector<Json>& items, std::string_view session,
                                 std::uint64_t now_ms);

// The same over the host's pending attention items, now.
std::size_t clear_session_attention(Host& host, std::string_view session);

}  // namespace qiv::ui
