/*
 * Measures the material behind a conversation's next request and returns it as one flat summary.
 * research_context_summary_build resolves the work project first, because the project stats and
 * the research state are both looked up by it, then adds the session record's own counters. Turn
 * bytes come from counted_turn_text, which keeps its last count in process-wide state behind a
 * mutex.
 */
#include "qiv/runtime/session/summary.hpp"

#include <mutex>
#include <optional>

#include "qiv/core/records/research_state.hpp"
#include "qiv/runtime/harness/transcript.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/data_version.hpp"
#include "qiv/store/research.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::runtime::session {
namespace {

// The stored bytes of a conversation's counted turns, summed when the view
// after a turn last counted them: a turn later only the turns counted since
// are summed, as a counted turn's row stays as it was (CountedTurnsRead).
struct TurnText {
  CountedTurnsRead read;
  std::uint64_t bytes = 0;
};

std::expected<std::uint64_t, RuntimeError> counted_turn_text(store::Store& store, const SessionRecord& record) {
  // Allocated once and never destroyed, so both stay usable while other statics are torn down at
  // exit. The one slot serves every store and conversation.
  static auto& mutex = *new std::mutex;
  static auto& kept = *new std::optional<TurnText>;
  // Taken before the sum, so a commit landing in between leaves the new count tied to the older
  // version.
  const auto at = store::store_data_version(store);
  std::optional<TurnText> last;
  {
    const std::lock_guard lock(mutex);
    last = kept;
  }
  // With 3 turns and 40 bytes kept and a record at 4 turns, only the fourth is summed and added to
  // 40; without a match the sum starts at turn 0.
  const bool from_last = at && last && last->read.holds_for(record, *at);
  const std::uint32_t from = from_last ? last->read.turn_count : 0;
  const std::uint64_t before = from_last ? last->bytes : 0;
  const std::uint64_t bytes =
      before + QIV_TRY(store::lift_store(store::store_turn_text_before(store, record.id, record.turn_count, from)));
  // Read outside a transaction only: inside one the rows may yet be taken
  // back.
  if (at) {
    const std::lock_guard lock(mutex);
    kept = TurnText{.read = CountedTurnsRead::of(record, *at), .bytes = bytes};
  }
  return bytes;
}

}  // namespace

std::expected<ConversationContextSummary, RuntimeError> research_context_summary_build(
    store::Store& store, const OpenSession& session, std::optional<std::uint32_t> transcript_tokens) {
  using store::lift_store;
  const SessionRecord& record = session.record;
  const std::string project = QIV_TRY(session_work_context(store, record));
  const auto stats = QIV_TRY(lift_store(store::store_project_stats(store, project)));
  const auto turn_text = QIV_TRY(counted_turn_text(store, record));
  const auto state = QIV_TRY(lift_store(store::store_research_state_get(store, project, record.id)));
  // A session with no stored state is rendered as an empty one.
  const auto research = research_state_render_counted(state.value_or(ResearchState{}), kSummaryResearchLimit);

  ConversationContextSummary summary;
  summary.turn_text = turn_text;
  summary.gists = record.gists.size();
  summary.invocations = stats.invocation_count;
  summary.invocation_output = stats.output_len_sum;
  summary.evidence_text = stats.card_text_len_sum;
  summary.evidence_cards = stats.card_count;
  summary.artifacts = stats.artifact_count;
  summary.research_left_out = research.left_out_total();
  summary.turns = record.turn_count;
  // A passed count of 0 is used as it stands; a transcript that yields no value counts as empty
  // text.
  summary.transcript_tokens = transcript_tokens ? *transcript_tokens
                                                : harness::estimate_tokens(harness::conversation_transcript(session).value_or(""));
  summary.dropped_turns = record.dropped_turns;
  summary.compactions = record.compactions;
  return summary;
}

}  // namespace qiv::runtime::session
