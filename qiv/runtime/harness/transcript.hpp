// How a conversation is carried into each new request, in three layers:
// one-line gists of old turns, the most recent turns verbatim (within the
// character limits of the conversation's CarryPolicy), and what work set up
// by the agent has posted into the chat since its last answer.
//
//   ConversationState state{record, recent_turns, unread_posts};
//   auto [folded, dropped] = fold_turns_into_gists(state, policy.recent_turns, policy.max_gists);
//   std::optional<std::string> text = conversation_transcript(state);   // none: nothing to carry
//
// A gist is one line of at most `gist_chars` characters:
// "<request> → <outcome>[ [inv:<first three cited ids>]]", the outcome being
// "(cancelled)", "(did not finish)" or the answer's first sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/records/post.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"

namespace qiv::runtime::harness {

// A conversation as the session layer holds it between turns.
struct ConversationState {
  SessionRecord record;          // its gists and dropped_turns change as turns fold
  std::vector<Turn> recent;      // turns carried verbatim, oldest first
  std::vector<SeqPost> posts;    // posted since the agent's last answer, oldest first
};

struct FoldCount {
  std::uint32_t folded = 0;
  std::uint32_t dropped = 0;
  friend bool operator==(const FoldCount&, const FoldCount&) = default;
};

// Turns the oldest recent turns into gists until at most `keep` remain, then
// drops the oldest gists (counting them in dropped_turns) until at most
// `max_gists` remain.
FoldCount fold_turns_into_gists(ConversationState& state, std::uint64_t keep, std::uint64_t max_gists);

// How many of the session's latest turns it carries verbatim: those not
// folded into a gist or dropped yet, at most the policy's recent_turns. A
// compaction that folded turns early is thereby kept when the session is
// opened again.
std::uint64_t carried_turn_count(const SessionRecord& record);

// The carried conversation as the request's text: "Earlier turns (oldest
// first):", "Most recent exchanges:" and the posts since the last answer,
// each section only when it has something; none when there are neither
// recent turns, gists nor posts.
std::optional<std::string> conversation_transcript(const ConversationState& state);

// What the person asked in a turn: its input, with the messages they added
// while it ran as "<input> (then: <a>; <b>)".
std::string turn_request_text(const Turn& turn);

// Appends "  <label> <text>\n", or for a text of several lines the label on
// a line of its own and each line indented by four blanks.
void labeled_block(std::string& out, std::string_view label, std::string_view text);

}  // namespace qiv::runtime::harness
