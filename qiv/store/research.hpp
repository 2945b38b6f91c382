// Evidence cards, research states, research notes and project statistics,
// each operation one self-contained call under the store's lock.
//
//   QIV_TRY(store_put_evidence_card(store, project, card));       // replaces the call's card
//   auto reused = QIV_TRY(store_evidence_card_by_digest(store, project, card.call_digest));
//   auto state = QIV_TRY(store_research_state_get(store, project, session)).value_or(ResearchState{});
//   QIV_TRY(store_research_state_put(store, project, session, state));
//   QIV_TRY(store_note_put(store, project, note));
//
// One card per project and call, found by the call or by the digest of the
// call (the newest card with that digest). Cards are stored as given; a card
// row also keeps `text_len`, the bytes of its summary and of every
// identifier, which the statistics sum without reading any record.
//
// One research state per project and conversation, replaced whole by each
// put; research states carried over from the older one-per-project table sit
// under the session id "#legacy". Notes are only added or replaced; there is
// no read of notes. Research states and notes are scrubbed of secrets before
// they are written (every string at any depth); the record handed in is not
// changed.
//
// A stored text that does not read as its record is a Json error; a listing
// with such a row fails whole.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qiv/core/records/evidence.hpp"
#include "qiv/core/records/note.hpp"
#include "qiv/core/records/research_state.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {

// ---- Evidence cards ----

[[nodiscard]] std::expected<std::optional<EvidenceCard>, StoreError> store_evidence_card_get(
    Store& store, std::string_view project_id, std::string_view invocation_id);
[[nodiscard]] std::expected<void, StoreError> store_put_evidence_card(Store& store, std::string_view project_id,
                                                                      const EvidenceCard& card);
[[nodiscard]] std::expected<std::optional<EvidenceCard>, StoreError> store_evidence_card_by_digest(
    Store& store, std::string_view project_id, std::string_view call_digest);
// Oldest first.
[[nodiscard]] std::expected<std::vector<EvidenceCard>, StoreError> store_evidence_cards_list(
    Store& store, std::string_view project_id);

// ---- Research states and notes ----

[[nodiscard]] std::expected<std::optional<ResearchState>, StoreError> store_research_state_get(
    Store& store, std::string_view project_id, std::string_view session_id);
[[nodiscard]] std::expected<void, StoreError> store_research_state_put(Store& store, std::string_view project_id,
                                                                       std::string_view session_id,
                                                                       const ResearchState& state);
[[nodiscard]] std::expected<void, StoreError> store_note_put(Store& store, std::string_view project_id,
                                                             const Note& note);

// ---- Statistics ----

struct ProjectStats {
  std::uint64_t invocation_count = 0;
  std::uint64_t output_len_sum = 0;  // bytes of the calls' outputs
  std::uint64_t card_count = 0;
  std::uint64_t card_text_len_sum = 0;
  std::uint64_t artifact_count = 0;
  friend bool operator==(const ProjectStats&, const ProjectStats&) = default;
};

// Read in one hold of the lock, so the counts see one state of the database.
[[nodiscard]] std::expected<ProjectStats, StoreError> store_project_stats(Store& store, std::string_view project_id);

}  // namespace qiv::store
