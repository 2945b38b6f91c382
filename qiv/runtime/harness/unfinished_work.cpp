/*
 * Gathers the run of unfinished turns at the end of a conversation, with the goal and tool calls
 * belonging to them, and words it as a note for the model. Turns are read newest first until a
 * finished one ends the run, then put oldest first, and their calls are fetched by work key in
 * that order. The note relies on this order when it keeps the last calls and looks for the latest
 * narration. Calls and their recap lines are matched by position, so the two lists must stay in
 * step.
 */
#include "qiv/runtime/harness/unfinished_work.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/transcript.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/runtime/session/interrupted.hpp"
#include "qiv/runtime/session/recap.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::runtime::harness {
namespace {

// Read first: the newest kTurnsGlanced turns, so that a last turn that
// finished, counted or behind an uncounted one, is seen without reading
// and decoding all kTurnsRead.

bool unfinished(const Turn& t) { return t.cancelled || t.incomplete || t.ran_out; }

// A failed call counts as cut short only when its error is the interruption marker; any other
// failure is a plain "failed". For a mutating call the wording leaves the effect open, so that the
// model does not take it as undone.
std::string state_word(const Invocation& call) {
  switch (call.status) {
    case InvocationStatus::ok:
      return "done";
    case InvocationStatus::failed:
      if (call.error == session::kInterruptedCallError)
        return call.risk == RiskTier::mutate ? "cut short (it may or may not have happened)" : "cut short";
      return "failed";
    case InvocationStatus::pending_approval:
    case InvocationStatus::running:
    case InvocationStatus::denied:
      break;
  }
  return "cut short";
}

}  // namespace

std::expected<std::optional<UnfinishedWork>, RuntimeError> unfinished_work(store::Store& store,
                                                                           const SessionRecord& record) {
  // The trailing unfinished turns, newest first; whether a finished turn
  // ended them within the rows read.
  auto trailing = [&](std::uint64_t rows) -> std::expected<std::pair<std::vector<Turn>, bool>, RuntimeError> {
    auto stored = store::store_session_turns_recent(store, record.id, rows);
    if (!stored) return std::unexpected(RuntimeError::from_store(stored.error()));
    std::vector<Turn> taken;
    for (auto it = stored->rbegin(); it != stored->rend() && taken.size() < kTurnsTaken; ++it) {
      Turn turn = read_turn_record(*it);
      // A turn at or past turn_count is still being written and neither joins nor ends the run.
      // With turn_count 5, turn 5 is skipped, a cancelled turn 4 is taken and a finished turn 3
      // ends the run.
      if (turn.index >= record.turn_count) continue;
      if (!unfinished(turn)) return std::pair{std::move(taken), true};
      taken.push_back(std::move(turn));
    }
    // Fewer rows than asked for means the conversation has no older turns, so the run is complete
    // even though no finished turn was met.
    return std::pair{std::move(taken), stored->size() < rows};
  };
  auto glanced = QIV_TRY(trailing(kTurnsGlanced));
  if (glanced.first.empty() && glanced.second) return std::nullopt;
  // An inconclusive first look is dropped and the run is read afresh from the newest turn with the
  // larger limit, so no turn is taken twice.
  std::vector<Turn> taken = glanced.second ? std::move(glanced.first) : QIV_TRY(trailing(kTurnsRead)).first;
  if (taken.empty()) return std::nullopt;

  UnfinishedWork work;
  const Turn& newest = taken.front();
  work.goal = turn_goal(newest);
  // A recorded error takes precedence over the step limit. A turn that was merely cancelled gets
  // no reason here.
  if (newest.error) {
    work.reason = newest.error;
  } else if (newest.ran_out) {
    work.reason = "it reached its step limit before the work was done";
  }
  work.person_stopped = newest.cancelled && !newest.incomplete;
  // The turns were collected newest first; walking them backwards puts indexes and keys oldest
  // first.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    work.indexes.push_back(it->index);
    work.work_keys.push_back(fmt::format("session:{}/{}", record.id, it->index));
  }

  auto project = store::store_session_execution_scope(store, record);
  if (!project) return std::unexpected(project.error());
  for (const auto& key : work.work_keys) {
    auto calls = store::store_invocations_by_json_field(store, *project, key);
    if (!calls) return std::unexpected(RuntimeError::from_store(calls.error()));
    std::ranges::move(*calls, std::back_inserter(work.calls));
  }
  for (const auto& call : work.calls) work.call_lines.push_back(session::invocation_recap_line(store, *project, call));
  return work;
}

std::expected<std::optional<UnfinishedWork>, RuntimeError> unfinished_work(store::Store& store,
                                                                           const ConversationState& opened) {
  const SessionRecord& record = opened.record;
  // The index has to match because the newest turn carried may still be in progress, or may lag
  // behind the record. In those cases, and when that turn is unfinished, the stored turns decide.
  if (!opened.recent.empty() && record.turn_count > 0 && opened.recent.back().index == record.turn_count - 1 &&
      !unfinished(opened.recent.back()))
    return std::nullopt;
  return unfinished_work(store, record);
}

Goal turn_goal(const Turn& turn) {
  // A turn without a stored goal uses its own input as the request. Steered messages are then
  // added in order, under the same limits as other follow-ups.
  Goal goal = turn.goal.value_or(Goal{.request = turn.input, .follow_ups = {}, .earlier = 0});
  for (const auto& message : turn.steered) goal_add_follow_up(goal, message);
  return goal;
}

void goal_add_follow_up(Goal& goal, std::string_view message) {
  const std::string_view trimmed = trim_unicode_whitespace(message);
  if (trimmed.empty()) return;
  goal.follow_ups.push_back(clip_line(trimmed, kFollowUpChars));
  // A loop rather than a single removal, since a goal that is passed in may already hold more than
  // the limit. With 8 kept, a ninth message drops the oldest and raises `earlier` by one; that
  // count stops at its maximum instead of wrapping to 0.
  while (goal.follow_ups.size() > kFollowUpsKept) {
    goal.follow_ups.erase(goal.follow_ups.begin());
    if (goal.earlier != UINT32_MAX) ++goal.earlier;
  }
}

std::string interrupted_turn_note(const UnfinishedWork& work,
                                  const std::vector<std::shared_ptr<ToolAdapter>>& adapters,
                                  std::uint64_t budget_tokens) {
  std::vector<std::string> tool_lines;
  for (const auto& adapter : adapters)
    if (adapter) std::ranges::move(adapter->extras(work.work_keys), std::back_inserter(tool_lines));
  // One line is allowed per 600 tokens of budget, within 5 to 20: 1200 tokens give 5, 6000 give 10
  // and 30000 give 20. Adapter lines and calls are each held to this number separately.
  const std::size_t n = static_cast<std::size_t>(std::clamp<std::uint64_t>(budget_tokens / 600, 5, 20));
  std::string out =
      "Your last turn stopped before it finished. The calls it made are below: do not make a change marked done "
      "again; continue from where it stopped, unless the person's newest message asks for something else.";
  if (work.person_stopped) {
    out += "\nThe person stopped it.";
  } else if (work.reason) {
    out += "\nIt stopped because: " + clip_line(*work.reason, 300);
  }
  for (std::size_t i = 0; i < tool_lines.size() && i < n; ++i)
    out += "\n  - " + clip_line(tool_lines[i], 240);
  const std::size_t pairs = std::min(work.calls.size(), work.call_lines.size());
  if (pairs > 0) {
    if (pairs > n) out += fmt::format("\n  (+{} earlier calls)", pairs - n);
    // The newest calls are kept: of 12 with room for 10, the note says "(+2 earlier calls)" and
    // starts at position 2. The comparison comes before the subtraction because the sizes are
    // unsigned and would wrap.
    for (std::size_t i = pairs > n ? pairs - n : 0; i < pairs; ++i)
      out += fmt::format("\n  - {}: {}", state_word(work.calls[i]), work.call_lines[i]);
  }
  if (pairs == 0 && tool_lines.empty()) out += "\n  (it made no calls)";
  // Searched from the newest call back, so blank or absent narration on the last calls does not
  // hide an earlier note.
  for (auto it = work.calls.rbegin(); it != work.calls.rend(); ++it) {
    if (it->narration && !blank_text(*it->narration)) {
      out += "\nYour last note before it stopped: \"" + clip_line(*it->narration, 600) + "\"";
      break;
    }
  }
  return out;
}

// A mutating call that failed with any other error is left out, as are calls that were denied or
// still awaiting approval.
std::vector<Invocation> uncertain_calls(const UnfinishedWork& work) {
  std::vector<Invocation> out;
  for (const auto& call : work.calls)
    if (call.risk == RiskTier::mutate &&
        (call.status == InvocationStatus::running || call.error == session::kInterruptedCallError))
      out.push_back(call);
  return out;
}

}  // namespace qiv::runtime::harness
