// The research state: the working record of an investigation in one project
// and conversation (goal, claims held as findings or open hypotheses,
// rejected hypotheses, interesting items, open questions, next actions, an
// investigation graph and the time of the last change), its prompt text and
// the operations that grow its graph.
//
//   auto state = ResearchState::read_json(stored_text);        // or the default state
//   graph_link(state->graph, "log line 42", "the cache is stale", EdgeRel::supports);
//   std::string text = research_state_render(*state, 6);       // "GOAL: …\nFINDINGS:\n…"
//
// JSON (keys in this order, every key always written):
//   {"goal":"","hypotheses":[],"findings":[],"rejected":[],"interesting":[],
//    "questions":[],"next_actions":[],"graph":{"nodes":[],"edges":[],"seq":0},
//    "updated_at":null}
// updated_at is nine integers (year, day of year, h, m, s, ns, offset h, m, s)
// or null. Missing keys read as their empty values, except inside a claim
// (text and claim_type required, cites defaulted), an interesting item (kind
// and value required, why defaulted), a node and an edge (all three keys
// required). The array form is read too; unknown keys are skipped, a key
// given twice is refused. Enumerations are their exact lower-case names
// ("derived-from" and "tested-by" with hyphens).
//
// Graph: node ids are the first letter of the kind's name and the value of
// `seq` after it was raised for the node (o1, h2, e3: experiment and
// evidence share "e"), so ids stay unique. A relation joins these kinds when
// a link creates nodes:
//   supports, contradicts  evidence   -> hypothesis
//   derived-from           finding    -> evidence
//   tested-by              experiment -> hypothesis
//   unresolved             question   -> question
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv {

enum class ClaimType : std::uint8_t { fact, inference, hypothesis, unknown };
enum class NodeKind : std::uint8_t { objective, hypothesis, question, experiment, evidence, finding };
enum class EdgeRel : std::uint8_t { supports, contradicts, derived_from, tested_by, unresolved };

struct Claim {
  std::string text;
  ClaimType claim_type = ClaimType::unknown;
  std::vector<std::string> cites;  // as the agent gave them

  friend bool operator==(const Claim&, const Claim&) = default;
};

struct Interesting {
  std::string kind;  // free text: what sort of item
  std::string value;
  std::string why;

  friend bool operator==(const Interesting&, const Interesting&) = default;
};

struct GraphNode {
  std::string id;
  NodeKind kind = NodeKind::objective;
  std::string label;

  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct GraphEdge {
  std::string from;
  std::string to;
  EdgeRel rel = EdgeRel::unresolved;

  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

struct InvestigationGraph {
  std::vector<GraphNode> nodes;  // creation order
  std::vector<GraphEdge> edges;  // creation order
  std::uint32_t seq = 0;         // nodes created so far

  friend bool operator==(const InvestigationGraph&, const InvestigationGraph&) = default;
};

struct ResearchState {
  std::string goal;
  std::vector<Claim> hypotheses;
  std::vector<Claim> findings;
  std::vector<std::string> rejected;
  std::vector<Interesting> interesting;
  std::vector<std::string> questions;
  std::vector<std::string> next_actions;
  InvestigationGraph graph;
  std::optional<Timestamp> updated_at;

  friend bool operator==(const ResearchState&, const ResearchState&) = default;

  Json to_json() const;
  [[nodiscard]] static std::expected<ResearchState, rec::ReadError> from_json(const Json& value);
  // One JSON value (a key given twice refused).
  [[nodiscard]] static std::expected<ResearchState, rec::ReadError> read_json(std::string_view text);
};

// ---- Prompt text ----

// The open hypotheses and questions of the graph, in creation order:
// "(kind) label — test via: <experiment>" or "(kind) label — no experiment
// yet"; a node that an edge supports or contradicts is settled and left out.
std::vector<std::string> uncertainty_frontier(const InvestigationGraph& graph);

// The sections whose items a rendering may leave out, in render order.
enum class ResearchSection : std::uint8_t {
  findings,
  hypotheses,
  interesting,
  questions,
  rejected,
  next_actions,
  frontier
};
inline constexpr std::size_t kResearchSections = 7;

struct ResearchText {
  std::string text;  // every line ends with a line feed; "" for an empty state
  // Items each section holds beyond `limit` (by ResearchSection).
  std::array<std::uint64_t, kResearchSections> left_out{};
  std::uint64_t left_out_total() const;
};

// The research state as prompt text: GOAL, FINDINGS, OPEN HYPOTHESES,
// INTERESTING, OPEN QUESTIONS, REJECTED, NEXT ACTIONS, UNCERTAINTY FRONTIER,
// each only when it has something to show, each list showing its last
// `limit` items.
ResearchText research_state_render_counted(const ResearchState& state, std::size_t limit);
std::string research_state_render(const ResearchState& state, std::size_t limit);

// ---- Graph operations ----

// The id of the node `label` names: a node whose id is the trimmed label,
// else the first node (any kind) whose label equals it ignoring ASCII case,
// else a new node of `kind` with the trimmed label.
std::string graph_node_intern(InvestigationGraph& graph, std::string_view label, NodeKind kind);

// The first node of `kind` whose label equals the trimmed label ignoring
// ASCII case.
const GraphNode* graph_node_find(const InvestigationGraph& graph, NodeKind kind, std::string_view label);

// graph_node_find's node, else a new node of `kind` with the label as given.
std::string graph_node_ensure(InvestigationGraph& graph, NodeKind kind, std::string_view label);

// Joins the two labels (interned with the kinds the relation gives; a blank
// second label is the first node itself) unless that edge exists.
void graph_link(InvestigationGraph& graph, std::string_view first, std::string_view second, EdgeRel rel);

}  // namespace qiv

template <>
struct qiv::rec::EnumForm<qiv::ClaimType> {
  static constexpr std::string_view names[] = {"fact", "inference", "hypothesis", "unknown"};
};
template <>
struct qiv::rec::EnumForm<qiv::NodeKind> {
  static constexpr std::string_view names[] = {"objective", "hypothesis", "question",
                                               "experiment", "evidence",  "finding"};
};
template <>
struct qiv::rec::EnumForm<qiv::EdgeRel> {
  static constexpr std::string_view names[] = {"supports", "contradicts", "derived-from", "tested-by", "unresolved"};
};

template <>
struct qiv::rec::Form<qiv::Claim> {
  static constexpr std::string_view name = "Claim";
  static constexpr auto fields = Table{required("text", &Claim::text), required("claim_type", &Claim::claim_type),
                                       defaulted("cites", &Claim::cites, always)};
};
template <>
struct qiv::rec::Form<qiv::Interesting> {
  static constexpr std::string_view name = "Interesting";
  static constexpr auto fields = Table{required("kind", &Interesting::kind),
                                       required("value", &Interesting::value),
                                       defaulted("why", &Interesting::why, always)};
};
template <>
struct qiv::rec::Form<qiv::GraphNode> {
  static constexpr std::string_view name = "GraphNode";
  static constexpr auto fields =
      Table{required("id", &GraphNode::id), required("kind", &GraphNode::kind),
            required("label", &GraphNode::label)};
};
template <>
struct qiv::rec::Form<qiv::GraphEdge> {
  static constexpr std::string_view name = "GraphEdge";
  static constexpr auto fields =
      Table{required("from", &GraphEdge::from), required("to", &GraphEdge::to), required("rel", &GraphEdge::rel)};
};
template <>
struct qiv::rec::Form<qiv::InvestigationGraph> {
  static constexpr std::string_view name = "InvestigationGraph";
  static constexpr auto fields = Table{defaulted("nodes", &InvestigationGraph::nodes, always),
                                       defaulted("edges", &InvestigationGraph::edges, always),
                                       defaulted("seq", &InvestigationGraph::seq, always)};
};
template <>
struct qiv::rec::Form<qiv::ResearchState> {
  static constexpr std::string_view name = "ResearchState";
  static constexpr auto fields = Table{
      defaulted("goal", &ResearchState::goal, always),
      defaulted("hypotheses", &ResearchState::hypotheses, always),
      defaulted("findings", &ResearchState::findings, always),
      defaulted("rejected", &ResearchState::rejected, always),
      defaulted("interesting", &ResearchState::interesting, always),
      defaulted("questions", &ResearchState::questions, always),
      defaulted("next_actions", &ResearchState::next_actions, always),
      defaulted("graph", &ResearchState::graph, always),
      defaulted<timestamp_array>("updated_at", &ResearchState::updated_at, always)};
};
