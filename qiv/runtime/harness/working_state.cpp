/*
 * Turns loosely typed updates into changes of a ResearchState and renders that state as a chat
 * message. An update's kind picks the branch; its JSON input is read through helpers that treat
 * missing or wrongly typed members as absent, so malformed input falls back to defaults instead of
 * failing. Several kinds write twice, to a plain list and to the investigation graph, where nodes
 * are looked up or created by label before edges join them. The name parsers map free text to
 * enums, with a fallback for unknown names.
 */
#include "qiv/runtime/harness/working_state.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/words.hpp"

namespace qiv::runtime::harness {
namespace {

bool same_label(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// An empty string counts as present and is returned as such, so a caller's value_or default
// applies only when the member is absent or not a string.
std::optional<std::string> text_member(const Json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> cites_of(const Json& input) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  auto it = input.find("cites");
  if (it == input.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

std::expected<ResearchState, rec::ReadError> research_state_from_json(const Json& value) {
  return ResearchState::from_json(value);
}

Json research_state_to_json(const ResearchState& state) { return state.to_json(); }

ClaimType claim_type_from_name(std::string_view name) {
  const std::string n = ascii_lowered(trim_unicode_whitespace(name));
  if (n == "fact") return ClaimType::fact;
  if (n == "inference") return ClaimType::inference;
  if (n == "hypothesis") return ClaimType::hypothesis;
  return ClaimType::unknown;
}

std::optional<EdgeRel> edge_rel_from_name(std::string_view name) {
  std::string n = ascii_lowered(trim_unicode_whitespace(name));
  // Runs after lower-casing, so "Derived_From" becomes "derived-from" and matches below. Inner
  // spaces are left alone, so "derived from" gives none.
  std::replace(n.begin(), n.end(), '_', '-');
  if (n == "support" || n == "supports") return EdgeRel::supports;
  if (n == "contradict" || n == "contradicts") return EdgeRel::contradicts;
  if (n == "derived" || n == "derived-from" || n == "derives-from") return EdgeRel::derived_from;
  if (n == "tests" || n == "tested" || n == "tested-by") return EdgeRel::tested_by;
  if (n == "open" || n == "unresolved") return EdgeRel::unresolved;
  return std::nullopt;
}

void research_state_apply(ResearchState& state, std::string_view kind, std::string_view text, const Json& input) {
  const std::vector<std::string> cites = cites_of(input);
  const std::string body(text);
  if (kind == "link") {
    // The update's text stands in for a missing "from"; a missing "to" is passed on as an empty
    // label.
    const std::string from = text_member(input, "from").value_or(body);
    const std::string to = text_member(input, "to").value_or("");
    const auto rel_text = text_member(input, "rel");
    // A missing relation and an unrecognised one both end as unresolved, so the link is still
    // recorded.
    const EdgeRel rel = rel_text ? edge_rel_from_name(*rel_text).value_or(EdgeRel::unresolved) : EdgeRel::unresolved;
    graph_link(state.graph, from, to, rel);
  } else if (kind == "reject") {
    state.rejected.push_back(body);
    // Removes each hypothesis with exactly this text, duplicates included. The graph node stays
    // and gets a contradicting edge below.
    std::erase_if(state.hypotheses, [&](const Claim& c) { return c.text == body; });
    for (const auto& node : state.graph.nodes) {
      if (node.kind == NodeKind::hypothesis && same_label(node.label, body)) {
        // The id is copied because graph_link may change the node list that `node` refers into;
        // the break then leaves the loop before its iterators are used again.
        const std::string id = node.id;
        graph_link(state.graph, "rejected", id, EdgeRel::contradicts);
        break;
      }
    }
  } else if (kind == "finding") {
    const auto type_text = text_member(input, "claim_type");
    // No claim type means inference, while a type given but not recognised becomes unknown.
    const ClaimType type = type_text ? claim_type_from_name(*type_text) : ClaimType::inference;
    state.findings.push_back(Claim{body, type, cites});
    // The finding's node comes first because the edges need its id. Each edge runs from the
    // evidence to the finding it supports.
    const std::string finding = graph_node_ensure(state.graph, NodeKind::finding, body);
    for (const auto& cite : cites) {
      const std::string evidence = graph_node_ensure(state.graph, NodeKind::evidence, cite);
      graph_link(state.graph, evidence, finding, EdgeRel::supports);
    }
  } else if (kind == "question") {
    state.questions.push_back(body);
    graph_node_ensure(state.graph, NodeKind::question, body);
  } else if (kind == "hypothesis") {
    state.hypotheses.push_back(Claim{body, ClaimType::hypothesis, {}});
    graph_node_ensure(state.graph, NodeKind::hypothesis, body);
  } else if (kind == "experiment") {
    const std::string id = graph_node_ensure(state.graph, NodeKind::experiment, body);
    // An empty "tests" is skipped, so no edge is made to an empty label. The experiment itself is
    // kept in the graph alone, not in a list of the state.
    if (auto tests = text_member(input, "tests"); tests && !tests->empty()) {
      graph_link(state.graph, id, *tests, EdgeRel::tested_by);
    }
    for (const auto& cite : cites) {
      const std::string evidence = graph_node_ensure(state.graph, NodeKind::evidence, cite);
      graph_link(state.graph, id, evidence, EdgeRel::derived_from);
    }
  } else if (kind == "interesting") {
    // "claim_type" serves here as the free-form kind of the point, not as a ClaimType, and no
    // graph node is made.
    state.interesting.push_back(Interesting{text_member(input, "claim_type").value_or("item"), body, ""});
  } else if (kind == "next_action") {
    state.next_actions.push_back(body);
    graph_node_ensure(state.graph, NodeKind::experiment, body);
  } else {
    // Unlike "question", an unknown kind adds no graph node.
    state.questions.push_back(body);
  }
  state.updated_at = Timestamp::now();
}

NoteKind note_kind_from_name(std::string_view name) {
  if (name == "hypothesis") return NoteKind::hypothesis;
  if (name == "assumption") return NoteKind::assumption;
  if (name == "fact") return NoteKind::fact;
  if (name == "finding") return NoteKind::finding;
  if (name == "contradiction") return NoteKind::contradiction;
  if (name == "next_step") return NoteKind::next_step;
  if (name == "question") return NoteKind::question;
  return NoteKind::note;
}

ChatMessage working_state_message(std::string_view rendered_state, const std::vector<std::string>& person_said) {
  std::string text = "== WORKING STATE ==\n";
  text += rendered_state;
  const std::size_t n = person_said.size();
  if (n > 0) text += "\nThe person also said while you worked (newest last):";
  if (n > 5) text += "\n  (+" + std::to_string(n - 5) + " earlier)";
  // The test on n keeps the unsigned subtraction from wrapping when fewer than five messages
  // exist. With 7, the loop starts at index 2 and the line above reports 2 earlier.
  for (std::size_t i = n > 5 ? n - 5 : 0; i < n; ++i) {
    // Collapsing comes first, so line breaks cannot split the list item and the 300 characters are
    // not spent on runs of spaces.
    text += "\n  - " + clip_chars(collapse_whitespace(person_said[i]), 300);
  }
  return user_message(std::move(text));
}

}  // namespace qiv::runtime::harness
