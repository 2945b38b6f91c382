// /compact: the carried conversation folded into gists and the working state
// rid of stale and duplicate items; the transcript and evidence stay.
#include <fmt/format.h>

#include <algorithm>

#include "qiv/core/records/research_state.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/commands/compact.hpp"
#include "qiv/interact/limits.hpp"
#include "qiv/runtime/harness/transcript.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/research.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::interact {

namespace {

// Two texts are the same when they differ only in letter case and spacing.
std::string same_key(std::string_view text) { return to_lower_full(runtime::harness::collapse_whitespace(text)); }

// Keeps the first item of each key and the order of the rest, and returns how many went: "Check
// API" followed by "check  api" leaves the first and returns 1. Each item is compared with all
// keys seen so far, which suits short lists.
template <typename T, typename Key>
std::uint64_t drop_repeats(std::vector<T>& list, Key key) {
  std::vector<std::string> seen;
  const std::size_t before = list.size();
  // The seen keys are captured by reference because the algorithm may copy its predicate, and all
  // copies have to share one list.
  std::erase_if(list, [&](const T& item) {
    std::string k = key(item);
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) return true;
    seen.push_back(std::move(k));
    return false;
  });
  return before - list.size();
}

// New items are taken to stand at the end, so the cut comes off the front: five items with n = 3
// lose the first two. The early return also keeps the unsigned subtraction from wrapping.
std::uint64_t keep_newest(std::vector<std::string>& list, std::size_t n) {
  if (list.size() <= n) return 0;
  const std::size_t drop = list.size() - n;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  return drop;
}

// A conversation without a transcript is measured as empty text instead of failing the compaction.
std::string conversation_text(const runtime::harness::ConversationState& state) {
  return runtime::harness::conversation_transcript(state).value_or(std::string());
}

std::expected<std::string, std::string> state_key(store::Store& store, const SessionRecord& record) {
  auto key = store::store_session_execution_scope(store, record);
  if (!key) return std::unexpected(key.error().message());
  return std::move(*key);
}

}  // namespace

// Within each list repeats go before the cut to the newest n, so that they take no places: with n
// = 2, the questions a, b, B become a, b and both stay. Cutting first would leave b, B and then b
// alone.
std::uint64_t research_state_prune(ResearchState& state, std::size_t n) {
  const auto text = [](const std::string& s) { return same_key(s); };
  const auto claim = [](const Claim& c) { return same_key(c.text); };
  std::uint64_t removed = 0;
  removed += drop_repeats(state.findings, claim);
  removed += drop_repeats(state.hypotheses, claim);
  removed += drop_repeats(state.rejected, text);
  // The rejected keys are worked out once, not again for every hypothesis. The comparison is as
  // loose as the one for repeats, so a rejection in other letter case still removes its
  // hypothesis.
  std::vector<std::string> rejected;
  for (const auto& r : state.rejected) rejected.push_back(same_key(r));
  const std::size_t hypotheses = state.hypotheses.size();
  std::erase_if(state.hypotheses, [&](const Claim& c) {
    return std::find(rejected.begin(), rejected.end(), same_key(c.text)) != rejected.end();
  });
  removed += hypotheses - state.hypotheses.size();
  removed += drop_repeats(state.questions, text);
  removed += keep_newest(state.questions, n);
  removed += drop_repeats(state.next_actions, text);
  removed += keep_newest(state.next_actions, n);
  // Kinds are told apart exactly; only the values are compared loosely.
  removed += drop_repeats(state.interesting, [](const Interesting& i) { return i.kind + '\n' + same_key(i.value); });
  // The time moves only when something was removed, so pruning an already tidy state leaves it
  // unchanged.
  if (removed > 0) state.updated_at = Timestamp::now();
  return removed;
}

// Works in three stages: fold the conversation, prune and store the working state, then store the
// session. The two writes are separate, so a failure in the last one leaves the pruned working
// state already stored.
std::expected<CompactReport, std::string> session_compact(store::Store& store, SessionRecord& record) {
  namespace h = runtime::harness;
  h::ConversationState state{record, {}, {}};
  // Asks for just the turns the record still carries, counted back from its turn count, not for
  // the whole history.
  auto stored = store::store_session_turns_before(store, record.id, record.turn_count, h::carried_turn_count(record));
  if (!stored) return std::unexpected(stored.error().full_text());
  // Carried as the conversation's opening carries them: a turn that does not
  // read as its placeholder.
  for (const auto& value : *stored) state.recent.push_back(read_turn_record(value));
  CompactReport report;
  // Has to be measured before the fold, which changes the state in place.
  report.conversation_before = h::estimate_tokens(conversation_text(state));
  // A policy of 10 gists gives 5; one of 1 or 0 halves to 0 and is raised to 1, so the fold is
  // always allowed at least one gist.
  const std::uint64_t half = std::max<std::uint64_t>(1, record.policy.max_gists / 2);
  const h::FoldCount folded = h::fold_turns_into_gists(state, 1, half);
  report.turns_folded = folded.folded;
  report.gists_dropped = folded.dropped;
  report.conversation_after = h::estimate_tokens(conversation_text(state));
  // The key lookup and the save below both read the caller's record, so the folded one has to be
  // in place before them.
  record = state.record;

  const std::string key = QIV_TRY(state_key(store, record));
  auto research = store::store_research_state_get(store, key, record.id);
  if (!research) return std::unexpected(research.error().full_text());
  // A session with no working state yet starts from an empty one, which is then stored like any
  // other.
  ResearchState working = research->value_or(ResearchState{});
  // This estimate and the one after pruning render with the same item limit that the pruning uses,
  // so the two numbers can be compared.
  report.state_before = h::estimate_tokens(research_state_render(working, kCompactStateItems));
  report.state_items_removed = research_state_prune(working, kCompactStateItems);
  report.state_after = h::estimate_tokens(research_state_render(working, kCompactStateItems));
  // The key is resolved again for the write, so the state goes to the scope that holds now, not
  // necessarily the one it was read from.
  const std::string again = QIV_TRY(state_key(store, record));
  if (auto put = store::store_research_state_put(store, again, record.id, working); !put) {
    return std::unexpected(put.error().full_text());
  }

  // Count and time are set before the record is serialised; set later, they would be missing from
  // the saved session.
  record.compactions += 1;
  record.updated_at = Timestamp::now();
  auto value = record.write_json();
  if (!value) return std::unexpected(value.error().message);
  if (auto put = store::store_session_put(store, record.id, record.project, *value); !put) {
    return std::unexpected(put.error().full_text());
  }
  return report;
}

std::expected<Reply, std::string> compact_command(Interaction& session, std::string_view, std::stop_token) {
  auto compacted = session_compact(*session.runtime().store(), session.session_mut());
  if (!compacted) return std::unexpected(std::move(compacted).error());
  // Text cached from the session before the fold no longer matches it and has to be built anew.
  session.cached_text().reset();
  const CompactReport& c = *compacted;
  Report report;
  report.add_text("compacted", Tone::success);
  report.add_field("conversation", fmt::format("{} \u2192 {} tokens ({} turns folded, {} gists merged)",
                                               c.conversation_before, c.conversation_after, c.turns_folded,
                                               c.gists_dropped));
  report.add_field("working state", fmt::format("{} \u2192 {} tokens ({} stale or duplicate items removed)",
                                                c.state_before, c.state_after, c.state_items_removed));
  report.add_text("Nothing was deleted: the transcript and all evidence remain retrievable.", Tone::muted);
  // Hands over the same counts as data beside the text; the Form in compact.hpp gives the fields
  // their names.
  report.set_data("compact", c);
  return Reply{std::move(report), std::nullopt};
}

}  // namespace qiv::interact
