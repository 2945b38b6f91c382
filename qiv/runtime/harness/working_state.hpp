// An agent's working state across turns (ResearchState: findings,
// hypotheses, rejected ones, interesting points, open questions, next
// actions and a small investigation graph), its updates by kind, research
// notes, and their storage in the project.
//
//   ResearchState state = QIV_TRY(research_state_from_json(turn_json));
//   research_state_apply(state, "finding", "the build needs openssl", call.arguments);
//   QIV_TRY(store_research_state_put(store, project, session, state));
//
//   Note note = Note::make(note_kind_from_name("finding"), body, Author::agent);
//   QIV_TRY(store_note_put(store, project, note));
//
// The JSON form, the prompt text and the graph operations of the research
// state are the core record's (qiv/core/records/research_state.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/core/records/research_state.hpp"
#include "qiv/runtime/harness/records.hpp"
#include "qiv/store/research.hpp"

namespace qiv::runtime::harness {

// The records and graph operations are the core's (research_state.hpp); the
// store keeps states and notes (store_research_state_put, store_note_put in
// qiv/store/research.hpp).
using qiv::Claim;
using qiv::ClaimType;
using qiv::EdgeRel;
using qiv::GraphEdge;
using qiv::GraphNode;
using qiv::Interesting;
using qiv::InvestigationGraph;
using qiv::NodeKind;
using qiv::ResearchState;
using store::store_note_put;
using store::store_research_state_put;

[[nodiscard]] std::expected<ResearchState, rec::ReadError> research_state_from_json(const Json& value);
Json research_state_to_json(const ResearchState& state);

// "fact", "inference" and "hypothesis" (trimmed, ASCII case ignored); every
// other text gives unknown.
ClaimType claim_type_from_name(std::string_view name);
// Trimmed, ASCII case ignored, "_" read as "-": support(s), contradict(s),
// derived / derived-from / derives-from, tests / tested / tested-by,
// open / unresolved; none for anything else.
std::optional<EdgeRel> edge_rel_from_name(std::string_view name);

// Applies one record_state update by its kind ("finding", "hypothesis",
// "reject", "interesting", "question", "next_action", "experiment", "link";
// any other kind becomes an open question) and stamps updated_at.
void research_state_apply(ResearchState& state, std::string_view kind, std::string_view text, const Json& input);

// The NoteKind named exactly: hypothesis, assumption, fact, finding,
// contradiction, next_step, question; anything else (evidence and note
// included) is note.
NoteKind note_kind_from_name(std::string_view name);

// The user message that shows the working state and, when the person said
// anything while the turn ran, the last five of those messages.
ChatMessage working_state_message(std::string_view rendered_state, const std::vector<std::string>& person_said);

}  // namespace qiv::runtime::harness
