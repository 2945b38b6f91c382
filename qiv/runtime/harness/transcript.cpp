/*
 * Shrinks a conversation to bounded text for the next request. Folding takes turns off the front
 * of state.recent and appends one gist for each to the record, so both lists stay oldest first.
 * Rendering reads the same state without changing it, so it must come after folding to show the
 * result. Each gist stands for one turn, and a dropped gist moves into dropped_turns;
 * carried_turn_count relies on that sum when it works out how many turns are still whole.
 */
#include "qiv/runtime/harness/transcript.hpp"

#include <algorithm>

#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/turn_task_text.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/limits.hpp"

namespace qiv::runtime::harness {
namespace {

// "(cancelled)", "(did not finish)", or the answer up to and including the
// full stop of its first ". ".
std::string gist_outcome(const Turn& turn) {
  // Cancelled is tested before incomplete, so a turn with both flags reads as cancelled; reply_of
  // keeps the same order. Either way the partial answer is left out.
  if (turn.cancelled) return "(cancelled)";
  if (turn.incomplete) return "(did not finish)";
  // Collapsing comes first so that a full stop at the end of a line also counts as ". ". In "Done.
  // Then more." the match is at 4, and resizing to 5 leaves "Done.".
  std::string answer = collapse_whitespace(turn.answer);
  const auto stop = answer.find(". ");
  if (stop != std::string::npos) answer.resize(stop + 1);
  return answer;
}

std::string gist_of(const Turn& turn, std::uint64_t gist_chars) {
  std::string cites;
  if (!turn.cited.empty()) {
    cites = " [inv:";
    const std::size_t shown = std::min(turn.cited.size(), kCitesInGist);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) cites += ",";
      cites += turn.cited[i];
    }
    cites += "]";
  }
  const std::string line = collapse_whitespace(turn_request_text(turn)) + " \u2192 " + gist_outcome(turn) + cites;
  // The limit covers the whole line, so a long request can push out the outcome and the cites.
  return clip_line(line, gist_chars);
}

std::string reply_of(const Turn& turn, std::uint64_t limit) {
  if (turn.cancelled) return "(cancelled before answering)";
  if (turn.incomplete) return "(did not finish: " + turn.error.value_or("unknown reason") + ")";
  // A clipped answer gains a second line with the note, which makes labeled_block put the label on
  // its own line.
  return clip_chars_with_note(turn.answer, limit);
}

}  // namespace

std::string turn_request_text(const Turn& turn) {
  if (turn.steered.empty()) return turn.input;
  std::string out = turn.input + " (then: ";
  for (std::size_t i = 0; i < turn.steered.size(); ++i) {
    if (i > 0) out += "; ";
    out += turn.steered[i];
  }
  return out + ")";
}

void labeled_block(std::string& out, std::string_view label, std::string_view text) {
  if (text.find('\n') == std::string_view::npos) {
    out += "  ";
    out += label;
    out += " ";
    out += text;
    out += "\n";
    return;
  }
  out += "  ";
  out += label;
  out += "\n";
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a '\r' in front of a '\n' is removed; one that ends the text without a newline stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += "    ";
    out += line;
    out += "\n";
    // A final '\n' leaves the text empty and ends the loop, so no blank line is added after it;
    // blank lines in the middle are kept.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

FoldCount fold_turns_into_gists(ConversationState& state, std::uint64_t keep, std::uint64_t max_gists) {
  FoldCount count;
  auto& record = state.record;
  // Both sizes are unsigned, so the comparison keeps the subtraction from wrapping when fewer than
  // `keep` turns exist.
  const std::size_t fold = state.recent.size() > keep ? state.recent.size() - keep : 0;
  for (std::size_t i = 0; i < fold; ++i) record.gists.push_back(gist_of(state.recent[i], record.policy.gist_chars));
  state.recent.erase(state.recent.begin(), state.recent.begin() + static_cast<std::ptrdiff_t>(fold));
  count.folded = static_cast<std::uint32_t>(fold);
  // Counted after the new gists are in: 7 old and 2 folded make 9, so a maximum of 8 drops 1. With
  // a maximum of 0, turns folded in this call are dropped at once.
  const std::size_t drop = record.gists.size() > max_gists ? record.gists.size() - max_gists : 0;
  record.gists.erase(record.gists.begin(), record.gists.begin() + static_cast<std::ptrdiff_t>(drop));
  count.dropped = static_cast<std::uint32_t>(drop);
  record.dropped_turns += count.dropped;
  return count;
}

std::uint64_t carried_turn_count(const SessionRecord& record) {
  const std::uint64_t represented = static_cast<std::uint64_t>(record.gists.size()) + record.dropped_turns;
  // With 20 turns, 8 gists and 5 dropped, 7 are left, and a policy of 4 carries 4; after an early
  // fold to 19 represented turns, only 1 is carried.
  const std::uint64_t left = record.turn_count > represented ? record.turn_count - represented : 0;
  return std::min<std::uint64_t>(left, record.policy.recent_turns);
}

std::optional<std::string> conversation_transcript(const ConversationState& state) {
  const auto& record = state.record;
  const auto& policy = record.policy;
  if (state.recent.empty() && record.gists.empty() && state.posts.empty()) return std::nullopt;
  std::string out;
  if (!record.gists.empty() || record.dropped_turns > 0) {
    out += "Earlier turns (oldest first):\n";
    if (record.dropped_turns > 0)
      out += "  (+" + std::to_string(record.dropped_turns) +
             " earlier turns; their conclusions are in the working state)\n";
    for (const auto& gist : record.gists) out += "  - " + gist + "\n";
  }
  if (!state.recent.empty()) {
    out += "Most recent exchanges:\n";
    for (std::size_t i = 0; i < state.recent.size(); ++i) {
      const Turn& turn = state.recent[i];
      const bool newest = i + 1 == state.recent.size();
      out += "  [user] " + clip_line(turn_request_text(turn), policy.input_chars) + "\n";
      labeled_block(out, "[you]",
                    reply_of(turn, newest ? policy.newest_answer_chars : policy.older_answer_chars));
    }
  }
  if (!state.posts.empty()) {
    out += "Posted in this chat since your last answer, by work it set up:\n";
    const std::size_t first = state.posts.size() > kPostsShown ? state.posts.size() - kPostsShown : 0;
    if (first > 0) out += "  (+" + std::to_string(first) + " earlier posts)\n";
    for (std::size_t i = first; i < state.posts.size(); ++i) {
      const Post& post = state.posts[i].post;
      const std::string failed = post.ok ? "" : ", failed";
      if (post.kind == PostKind::message) {
        // Only a message that is also the last post gets the longer limit and keeps its line
        // breaks; other posts are clipped to one line.
        const bool last = i + 1 == state.posts.size();
        const std::string text = last ? clip_chars_with_note(post.text, policy.newest_answer_chars)
                                      : clip_line(post.text, policy.answer_chars);
        labeled_block(out, "[you, later" + failed + "]", text);
      } else {
        out += "  [" + post.from + " \u00b7 " + post.title + failed + "] " +
               clip_line(post.text, policy.answer_chars) + "\n";
      }
    }
  }
  return out;
}

}  // namespace qiv::runtime::harness
