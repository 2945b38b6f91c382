/*
 * Grows an investigation graph, works out which of its nodes are still open, and renders the
 * research state as prompt text with a count of the items left out. Linking turns two labels into
 * node ids, reusing existing nodes where they match, and stores an edge between those ids.
 * Rendering goes through the state's lists in a fixed order and ends with the frontier, computed
 * afresh from nodes and edges. The JSON functions hand over to the generic record code and the
 * tables in the header.
 */
#include "qiv/core/records/research_state.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"

namespace qiv {
namespace {

// The enumerator's value is the index into the names table, so the two must keep the same order in
// the header.
std::string_view name_of(ClaimType t) { return rec::EnumForm<ClaimType>::names[static_cast<std::size_t>(t)]; }
std::string_view name_of(NodeKind k) { return rec::EnumForm<NodeKind>::names[static_cast<std::size_t>(k)]; }


// The last `limit` items under the heading; returns how many were left out.
template <typename Item, typename Line>
std::uint64_t section(std::size_t limit, std::string& out, std::string_view heading, const std::vector<Item>& items,
                      Line line) {
  if (items.empty()) return 0;
  out += heading;
  out += ":\n";
  // With 8 items and a limit of 6, skipped is 2 and items 2 to 7 are shown. The sizes are compared
  // first because the unsigned subtraction would wrap for a short list.
  const std::size_t skipped = items.size() > limit ? items.size() - limit : 0;
  if (skipped > 0) out += "  … (+" + std::to_string(skipped) + " earlier)\n";
  for (std::size_t i = skipped; i < items.size(); ++i) {
    out += "  - ";
    out += line(items[i]);
    out += '\n';
  }
  return skipped;
}

std::string text_line(const std::string& item) { return clip_chars_flat(item, 200); }

// Gives "(fact) text [a, b]", without the brackets when there are no cites. The length limit
// applies to the claim's text only; cites are added whole.
std::string claim_line(const Claim& claim) {
  std::string line = "(" + std::string(name_of(claim.claim_type)) + ") " + clip_chars_flat(claim.text, 200);
  if (!claim.cites.empty()) {
    line += " [";
    for (std::size_t i = 0; i < claim.cites.size(); ++i) {
      if (i > 0) line += ", ";
      line += claim.cites[i];
    }
    line += "]";
  }
  return line;
}

// The kind a link gives its first node if it has to create one; a node that already exists keeps
// its own kind.
NodeKind first_kind(EdgeRel rel) {
  switch (rel) {
    case EdgeRel::supports:
    case EdgeRel::contradicts:
      return NodeKind::evidence;
    case EdgeRel::derived_from:
      return NodeKind::finding;
    case EdgeRel::tested_by:
      return NodeKind::experiment;
    case EdgeRel::unresolved:
      return NodeKind::question;
  }
  // Reached only for a value outside the enumerators. With no default case, compilers can warn
  // when a new relation is not handled above.
  return NodeKind::question;
}

NodeKind second_kind(EdgeRel rel) {
  switch (rel) {
    case EdgeRel::supports:
    case EdgeRel::contradicts:
    case EdgeRel::tested_by:
      return NodeKind::hypothesis;
    case EdgeRel::derived_from:
      return NodeKind::evidence;
    case EdgeRel::unresolved:
      return NodeKind::question;
  }
  return NodeKind::question;
}

// The counter is shared by the kinds, so a first evidence node is e1 and an experiment after it
// e2, though both start with e. Appending may move the vector's contents, so pointers from
// graph_node_find must not be used after this call.
std::string add_node(InvestigationGraph& graph, NodeKind kind, std::string label) {
  ++graph.seq;
  std::string id = std::string(name_of(kind).substr(0, 1)) + std::to_string(graph.seq);
  graph.nodes.push_back(GraphNode{id, kind, std::move(label)});
  return id;
}

}  // namespace

Json ResearchState::to_json() const { return rec::write_value(*this); }

std::expected<ResearchState, rec::ReadError> ResearchState::from_json(const Json& value) {
  return rec::read<ResearchState>(value);
}

std::expected<ResearchState, rec::ReadError> ResearchState::read_json(std::string_view text) {
  return rec::read_text<ResearchState>(text);
}

std::vector<std::string> uncertainty_frontier(const InvestigationGraph& graph) {
  std::vector<std::string> lines;
  for (const GraphNode& node : graph.nodes) {
    if (node.kind != NodeKind::hypothesis && node.kind != NodeKind::question) continue;
    // Only edges that end at the node count. Being tested does not settle it, and neither does
    // supporting something else.
    const bool settled = std::any_of(graph.edges.begin(), graph.edges.end(), [&](const GraphEdge& e) {
      return e.to == node.id && (e.rel == EdgeRel::supports || e.rel == EdgeRel::contradicts);
    });
    if (settled) continue;
    std::string line = "(" + std::string(name_of(node.kind)) + ") " + clip_chars_flat(node.label, 100);
    // Takes the first matching edge in creation order; further experiments for the same node are
    // not mentioned.
    const auto test = std::find_if(graph.edges.begin(), graph.edges.end(),
                                   [&](const GraphEdge& e) { return e.to == node.id && e.rel == EdgeRel::tested_by; });
    if (test != graph.edges.end()) {
      const auto source = std::find_if(graph.nodes.begin(), graph.nodes.end(),
                                       [&](const GraphNode& n) { return n.id == test->from; });
      // An edge may name an id that no node has, for example in a state read from JSON; the id
      // itself is then shown.
      const std::string& label = source != graph.nodes.end() ? source->label : test->from;
      line += " — test via: " + clip_chars_flat(label, 80);
    } else {
      line += " — no experiment yet";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::uint64_t ResearchText::left_out_total() const {
  // The type of the start value is the type of the sum, so a plain 0 would add up in int.
  return std::accumulate(left_out.begin(), left_out.end(), std::uint64_t{0});
}

ResearchText research_state_render_counted(const ResearchState& state, std::size_t limit) {
  ResearchText r;
  std::string& out = r.text;
  // The section's value is its index in left_out, so the enumeration and kResearchSections must
  // change together. Sections that are not counted keep the zero from initialization.
  auto count = [&](ResearchSection s, std::uint64_t n) { r.left_out[static_cast<std::size_t>(s)] = n; };
  if (!state.goal.empty()) out += "GOAL: " + clip_chars_flat(state.goal, 300) + "\n";
  count(ResearchSection::findings, section(limit, out, "FINDINGS", state.findings, claim_line));
  count(ResearchSection::hypotheses, section(limit, out, "OPEN HYPOTHESES", state.hypotheses, claim_line));
  if (!state.interesting.empty()) {
    out += "INTERESTING:\n";
    const std::size_t n = state.interesting.size();
    // Skips the oldest items as section() does, but writes no line about them: here left_out alone
    // tells how many are missing.
    const std::size_t skipped = n > limit ? n - limit : 0;
    for (std::size_t i = skipped; i < n; ++i) {
      const Interesting& item = state.interesting[i];
      out += "  - " + item.kind + "=" + clip_chars_flat(item.value, 80) + " " + clip_chars_flat(item.why, 100) + "\n";
    }
    count(ResearchSection::interesting, skipped);
  }
  count(ResearchSection::questions, section(limit, out, "OPEN QUESTIONS", state.questions, text_line));
  count(ResearchSection::rejected, section(limit, out, "REJECTED", state.rejected, text_line));
  count(ResearchSection::next_actions, section(limit, out, "NEXT ACTIONS", state.next_actions, text_line));
  const std::vector<std::string> frontier = uncertainty_frontier(state.graph);
  if (!frontier.empty()) {
    out += "UNCERTAINTY FRONTIER:\n";
    // Unlike the lists above, the frontier keeps its first entries, so the oldest open nodes stay
    // visible. With 8 entries and a limit of 6, the first six are shown and then "(+2 more)".
    for (std::size_t i = 0; i < frontier.size() && i < limit; ++i) out += "  - " + clip_chars_flat(frontier[i], 200) + "\n";
    if (frontier.size() > limit) {
      out += "  … (+" + std::to_string(frontier.size() - limit) + " more)\n";
      count(ResearchSection::frontier, frontier.size() - limit);
    }
  }
  return r;
}

std::string research_state_render(const ResearchState& state, std::size_t limit) {
  return research_state_render_counted(state, limit).text;
}

std::string graph_node_intern(InvestigationGraph& graph, std::string_view label, NodeKind kind) {
  const std::string_view trimmed = trim_unicode_whitespace(label);
  // Ids get a full pass before labels, so "h2" finds the node with that id even if an earlier node
  // has "h2" as its label. Ids are matched with exact case, labels without regard to ASCII case.
  for (const GraphNode& node : graph.nodes) {
    if (node.id == trimmed) return node.id;
  }
  for (const GraphNode& node : graph.nodes) {
    if (ascii_iequals(node.label, trimmed)) return node.id;
  }
  return add_node(graph, kind, std::string(trimmed));
}

// The pointer leads into graph.nodes and holds only until that vector changes; it is null when
// nothing matches.
const GraphNode* graph_node_find(const InvestigationGraph& graph, NodeKind kind, std::string_view label) {
  const std::string wanted = ascii_lowered(trim_unicode_whitespace(label));
  for (const GraphNode& node : graph.nodes) {
    if (node.kind == kind && ascii_lowered(node.label) == wanted) return &node;
  }
  return nullptr;
}

// The kind must match too, unlike in graph_node_intern: a label already used by a node of another
// kind gives a second node here.
std::string graph_node_ensure(InvestigationGraph& graph, NodeKind kind, std::string_view label) {
  if (const GraphNode* found = graph_node_find(graph, kind, label)) return found->id;
  return add_node(graph, kind, std::string(label));
}

void graph_link(InvestigationGraph& graph, std::string_view first, std::string_view second, EdgeRel rel) {
  // The first label is interned before the second and so gets the lower number: in an empty graph,
  // a supports link between two new labels creates e1 and h2 and the edge e1 to h2. The ids are
  // kept as copies, because creating the second node may move the first.
  const std::string from = graph_node_intern(graph, first, first_kind(rel));
  const std::string to =
      trim_unicode_whitespace(second).empty() ? from : graph_node_intern(graph, second, second_kind(rel));
  // Direction and relation are part of the comparison, so the same two nodes can be joined by
  // several different edges.
  for (const GraphEdge& edge : graph.edges) {
    if (edge.from == from && edge.to == to && edge.rel == rel) return;
  }
  graph.edges.push_back(GraphEdge{from, to, rel});
}

}  // namespace qiv
