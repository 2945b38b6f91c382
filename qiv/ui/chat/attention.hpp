// What waits for the person, as the host's calls answer it: this runtime's
// items (qiv/ui/views/attention.hpp) and those the links last read from
// other computers; marking a chat's items seen; opening, clearing and
// answering one.
//
// The cleared mark is the store record of kind "attention_cleared", id the
// item's id, scope its project: {"id": item id, "at_ms": now, "by": null}.
//
// The seven `attention` rows of the method table are the arms below:
//   attention        [Item]                       (the store's error fails it)
//   attention_all    {"items", "notes", "away"}   here, then the linked runtimes'
//   attention_seen   {session} -> count cleared; {"kind":"attention"} when not 0
//   attention_open   {runtime?, id} -> the Item with `text`; clears it unless a question
//   attention_clear  {runtime?, id} -> the same, a question refused; {} when forwarded
//   attention_go     {runtime, id} -> {} once that runtime answers `hello`
//   attention_answer {decision, runtime, id} -> {"ok": true} once it answered `approve`;
//                    only the person's page or window has an answer forwarded
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/attention.hpp"
#include "qiv/interact/interaction/waiting_list.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/views/attention.hpp"

namespace qiv::ui {

class Host;

// Writes the cleared mark of each item that is not a question and belongs
// to the chat `session`; answers how many were written. An item that does
// not read and a write that fails are skipped.
std::size_t clear_chat_attention(store::Store& store, const std::vector<Json>& items, std::string_view session,
                                 std::uint64_t now_ms);

// The same over the host's pending attention items, now.
std::size_t clear_session_attention(const CallContext& call, std::string_view session);

// This runtime's items as of now, or the store's error.
[[nodiscard]] std::expected<std::vector<interact::Item>, UiError> host_attention_now(const CallContext& call);

// The pending list, which never fails: a read that fails gives the one item
// "Could not load pending work" (logged as "could not read pending work").
std::vector<interact::Item> host_pending_items(const CallContext& call);

// The same as JSON. a read that fails gives the one item
// "Could not load pending work" (logged as "could not read pending work").
std::vector<Json> host_pending_work_attention(const CallContext& call);

// The host's attention list as the chat's /waiting reaches it: this
// computer's items and their clearing and answering as the attention calls
// do them, a linked computer's through its link. It holds the host weakly.
// `person`: the command came from the person's own page or window, which
// alone answers this computer's questions and has an answer forwarded to a
// linked computer's.
std::shared_ptr<interact::WaitingList> host_waiting_list(Host& host, bool person);

[[nodiscard]] CallResult attention_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult attention_all_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult attention_seen_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult attention_open_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult attention_clear_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult attention_go_call(const CallContext& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult attention_answer_call(const CallContext& call, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
