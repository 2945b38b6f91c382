// Opening, in the window, a chat that another runtime holds: the window goes
// to the held chat's project, marks the chat as the one it shows, reads the
// chat's state from the holding runtime (`chat_read`), keeps that answer in
// the host's held-chat mirror, brings the stored record's title and turn
// count up to date and publishes the held chat's view as the summary.
// The holding runtime is reached through the executor's links to places
// (waiting for the place as the held chats do); nothing on the way fails
// the opening: an unreachable runtime leaves the mirror and the record as
// they were.
//
//   if (auto held = store_get_held_chat(host.store(), session)) return open_held_chat(host, *held, stop);
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/chat_call.hpp"
#include "qiv/ui/host/held_chat.hpp"

namespace qiv::ui {

class Host;

// Leaves a held chat shown as current: the current chat's view is brought
// back when it is idle; nothing when none was shown.
void held_chat_leave(const ChatCall& call, std::stop_token stop);

// The held chat's view (the host's held-chat view, else the record's own
// JSON form), published as {"kind": "summary"} then with the working list.
Json open_held_chat(Host& host, const HeldChat& held, std::stop_token stop);

// Reads the held chat from its holding runtime (`chat_read`, limit 0):
// the answer is kept in the mirror and brings the stored record's title and
// turn count up to date (only those it carries; the count never goes down); the link's error, with nothing changed, otherwise.
// An answer whose summary is another chat's is refused, nothing of it kept.
[[nodiscard]] std::expected<void, UiError> held_chat_read(Host& host, const HeldChat& held, std::stop_token stop);

// The refusal of an answer of `place` about `session` whose summary names
// another chat: the runtime that holds a chat answers for that chat only,
// and nothing of an answer for another is kept. None when the answer names
// this chat or names none.
std::optional<UiError> held_answer_of_another_chat(const std::string& place, const std::string& session,
                                                   const Json& answer);
// The same for an answer that is itself the chat's summary (a rename's, a
// model change's).
std::optional<UiError> held_summary_of_another_chat(const std::string& place, const std::string& session,
                                                    const Json& summary);
// That refusal, for an answer found to be another chat's otherwise.
UiError held_answer_for_another_chat(const std::string& place);

// The held chat's view: the host's held-chat view, else the record's own
// JSON form.
Json held_chat_view(const ChatCall& call, const HeldChat& held);

// Publishes the held chat's view as the summary again when it is the chat
// the host shows; nothing otherwise.
void refresh_current_held_chat(const ChatCall& call, const HeldChat& held);

// Who holds the chat, as the person reads it: its runtime's name, else the
// runtime id its place's link reported, else the place.
std::string held_chat_runtime(const ChatCall& call, const HeldChat& held);

// One approval item of the holding runtime made local: its shown members
// copied, `id` "<runtime>:<its id>", `remote_id`, `session`, `place`, the
// local `project` {id, name} when this store has it, and `asked_ms` now
// when the item has none or null.
Json held_approval_view(const ChatCall& call, const HeldChat& held, const std::string& runtime,
                        const Json& item);
// Each item of the answer's `approvals`, in order; [] when it is no array.
Json held_approvals_view(const ChatCall& call, const HeldChat& held, const std::string& runtime,
                         const Json& approvals);

// Writes the record as the `held_chat` record of its session, scoped to its
// project.
[[nodiscard]] std::expected<void, UiError> store_put_held_chat(store::Store& store, const HeldChat& held);

// Changes the session's stored record under its writers' lock, held for the
// store steps alone: the record is read again, `change` sets only its own
// fields, and the record is written when it differs. The record as it now
// stands; none when none is stored; the store's error when the write fails.
[[nodiscard]] std::expected<std::optional<HeldChat>, UiError> update_held_chat(
    const ChatCall& call, const std::string& session, const std::function<void(HeldChat&)>& change);

}  // namespace qiv::ui
