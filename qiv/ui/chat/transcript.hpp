// A chat's stored turns as the page shows them. The `transcript` call answers
// each turn's first eleven keys of a TranscriptTurn (index .. footer); the
// chat read answers the full form with activity, trace flag, time and posts.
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
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/chat/conversation_page.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/chat/transcript_turn.hpp"

namespace qiv::ui {

// The stored turn as the transcript shows it: its own values, why it did not
// finish and the lines under its answer (interact::stored_turn_note), and whether it is the unfinished newest turn the next one resumes.
// Activity, trace flag and posts are left empty. Cannot fail.
TranscriptTurn transcript_turn_build(const Turn& turn, std::optional<std::uint32_t> last_turn);

// The page's turns as `transcript` answers them, oldest first; a stored turn
// that does not read fails the page with the reader's text.
[[nodiscard]] std::expected<Json, UiError> transcript_rows(const TranscriptPage& page);

// The page's turns in the chat read's full form: besides the above, the
// activity lines of each turn's stored trace (worded by `labels`), whether
// that trace was found, the turn's time and the posts made after it (a post
// without `after` goes with turn 0).
[[nodiscard]] std::expected<Json, UiError> full_transcript_rows(const TranscriptPage& page, store::Store& store,
                                                                const interact::Labels& labels);

// `transcript` {session?, before?, limit?}: an empty or missing `session`
// reads the current chat's.
[[nodiscard]] CallResult host_transcript(const CallContext& call, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
