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
// ResearchState JSON (keys in this order): goal, hypotheses, findings,
// rejected, questions, next_actions, interesting, graph {nodes, edges, seq},
// updated_at (nine integers, or null before the first update). Every key
// reads as its empty value when missing. Claims are {text, claim_type,
// cites}; nodes {id, kind, label}; edges {from, to, rel} with the relations
// "supports", "contradicts", "derived-from", "tested-by", "unresolved".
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
#include "qiv/runtime/harness/records.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::harness {

enum class ClaimType { fact, inference, hypothesis, unknown };
enum class NodeKind { objective, hypothesis, question, experiment, evidence, finding };
enum class EdgeRel { supports, contradicts, derived_from, tested_by, unresolved };

struct Claim {
  std::string text;
  ClaimType claim_type = ClaimType::unknown;
  std::vector<std::string> cites;
};

struct Interesting {
  std::string kind;
  std::string value;
  std::string why;
};

struct GraphNode {
  std::string id;
  NodeKind kind = NodeKind::objective;
  std::string label;
};

struct GraphEdge {
  std::string from;
  std::string to;
  EdgeRel rel = EdgeRel::unresolved;
};

struct InvestigationGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::uint32_t seq = 0;  // nodes created so far
};

struct ResearchState {
  std::string goal;
  std::vector<Claim> hypotheses;
  std::vector<Claim> findings;
  std::vector<std::string> rejected;
  std::vector<std::string> questions;
  std::vector<std::string> next_actions;
  std::vector<Interesting> interesting;
  InvestigationGraph graph;
  std::optional<Timestamp> updated_at;
};

[[nodiscard]] std::expected<ResearchState, rec::ReadError> research_state_from_json(const Json& value);
Json research_state_to_json(const ResearchState& state);

// "fact", "inference" and "hypothesis" (trimmed, ASCII case ignored); every
// other text gives unknown.
ClaimType claim_type_from_name(std::string_view name);
// Trimmed, ASCII case ignored, "_" read as "-": support(s), contradict(s),
// derived / derived-from / derives-from, tests / tested / tested-by,
// open / unresolved; none for anything else.
std::optional<EdgeRel> edge_rel_from_name(std::string_view name);

// The id of the first node of that kind whose label matches the trimmed
// label (ASCII case ignored); else a new node "<first letter of the
// kind><seq>" (h3, e4, ...).
std::string add_node(InvestigationGraph& graph, NodeKind kind, std::string_view label);
// Resolves both ends by id, then by label of any kind, else makes a node of
// the kind the relation gives each end; an empty `to` is the source itself.
// The edge is added once.
void link(InvestigationGraph& graph, std::string_view from, std::string_view to, EdgeRel rel);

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

// INSERT OR REPLACE of the note under (project, note id).
[[nodiscard]] std::expected<void, store::StoreError> store_note_put(store::Store& store, std::string_view project,
                                                      const Note& note);
// The whole state under (project, session), replacing the earlier one.
[[nodiscard]] std::expected<void, store::StoreError> store_research_state_put(store::Store& store, std::string_view project,
                                                                std::string_view session, const ResearchState& state);

}  // namespace qiv::runtime::harness

template <>
struct qiv::rec::EnumForm<qiv::runtime::harness::ClaimType> {
  static constexpr std::string_view names[] = {"fact", "inference", "hypothesis", "unknown"};
};
template <>
struct qiv::rec::EnumForm<qiv::runtime::harness::NodeKind> {
  static constexpr std::string_view names[] = {"objective", "hypothesis", "question",
                                               "experiment", "evidence",  "finding"};
};
template <>
struct qiv::rec::EnumForm<qiv::runtime::harness::EdgeRel> {
  static constexpr std::string_view names[] = {"supports", "contradicts", "derived-from", "tested-by", "unresolved"};
};

template <>
struct qiv::rec::Form<qiv::runtime::harness::Claim> {
  using C = qiv::runtime::harness::Claim;
  static constexpr std::string_view name = "Claim";
  static constexpr auto fields = std::tuple{required("text", &C::text), defaulted("claim_type", &C::claim_type, always),
                                            defaulted("cites", &C::cites, always)};
};
template <>
struct qiv::rec::Form<qiv::runtime::harness::Interesting> {
  using I = qiv::runtime::harness::Interesting;
  static constexpr std::string_view name = "Interesting";
  static constexpr auto fields = std::tuple{defaulted("kind", &I::kind, always), defaulted("value", &I::value, always),
                                            defaulted("why", &I::why, always)};
};
template <>
struct qiv::rec::Form<qiv::runtime::harness::GraphNode> {
  using N = qiv::runtime::harness::GraphNode;
  static constexpr std::string_view name = "GraphNode";
  static constexpr auto fields =
      std::tuple{required("id", &N::id), required("kind", &N::kind), defaulted("label", &N::label, always)};
};
template <>
struct qiv::rec::Form<qiv::runtime::harness::GraphEdge> {
  using E = qiv::runtime::harness::GraphEdge;
  static constexpr std::string_view name = "GraphEdge";
  static constexpr auto fields =
      std::tuple{required("from", &E::from), required("to", &E::to), required("rel", &E::rel)};
};
template <>
struct qiv::rec::Form<qiv::runtime::harness::InvestigationGraph> {
  using G = qiv::runtime::harness::InvestigationGraph;
  static constexpr std::string_view name = "InvestigationGraph";
  static constexpr auto fields = std::tuple{defaulted("nodes", &G::nodes, always), defaulted("edges", &G::edges, always),
                                            defaulted("seq", &G::seq, always)};
};
template <>
struct qiv::rec::Form<qiv::runtime::harness::ResearchState> {
  using R = qiv::runtime::harness::ResearchState;
  static constexpr std::string_view name = "ResearchState";
  static constexpr auto fields = std::tuple{
      defaulted("goal", &R::goal, always),
      defaulted("hypotheses", &R::hypotheses, always),
      defaulted("findings", &R::findings, always),
      defaulted("rejected", &R::rejected, always),
      defaulted("questions", &R::questions, always),
      defaulted("next_actions", &R::next_actions, always),
      defaulted("interesting", &R::interesting, always),
      defaulted("graph", &R::graph, always),
      defaulted<timestamp_array>("updated_at", &R::updated_at, always)};
};
