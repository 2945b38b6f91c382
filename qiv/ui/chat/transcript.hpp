// The page's `transcript` call: a page of a chat's stored turns, each as the
// first eleven keys of a TranscriptTurn (index .. footer). The turn's
// activity, trace flag, time and posts belong to the chat read's fuller form.
//
//   TranscriptTurn turn = transcript_turn_build(stored, page.last_turn);
//   host.call("transcript", {{"session", "3f2a"}, {"before", 40}, {"limit", 10}}, {}, {});
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/ui/chat/conversation_page.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/transcript_turn.hpp"

namespace qiv::ui {

// The lines under a turn's answer: tool calls, tokens, seconds and "no
// evidence cited"; none for an unfinished turn that made no model call.
std::vector<std::string> turn_footer_lines(const Turn& turn);

// The stored turn as the transcript shows it: its own values, why it did not
// finish, and whether it is the unfinished newest turn the next one resumes.
// Activity, trace flag and posts are left empty. Cannot fail.
TranscriptTurn transcript_turn_build(const Turn& turn, std::optional<std::uint32_t> last_turn);

// The page's turns as `transcript` answers them, oldest first; a stored turn
// that does not read fails the page with the reader's text.
[[nodiscard]] std::expected<Json, std::string> transcript_rows(const TranscriptPage& page);

// `transcript` {session?, before?, limit?}: an empty or missing `session`
// reads the current chat's.
CallResult host_transcript(Host& host, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
