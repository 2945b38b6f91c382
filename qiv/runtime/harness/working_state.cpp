#include "qiv/runtime/harness/working_state.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::runtime::harness {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_label(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

char kind_letter(NodeKind kind) { return rec::EnumForm<NodeKind>::names[static_cast<std::size_t>(kind)][0]; }

NodeKind source_kind(EdgeRel rel) {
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
  return NodeKind::question;
}

NodeKind target_kind(EdgeRel rel) {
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

std::string resolve(InvestigationGraph& graph, std::string_view text, NodeKind kind) {
  for (const auto& node : graph.nodes)
    if (node.id == text) return node.id;
  for (const auto& node : graph.nodes)
    if (same_label(node.label, text)) return node.id;
  return add_node(graph, kind, text);
}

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
  return rec::read<ResearchState>(value);
}

Json research_state_to_json(const ResearchState& state) { return rec::write_value(state); }

ClaimType claim_type_from_name(std::string_view name) {
  const std::string n = lower_ascii(trim_unicode_whitespace(name));
  if (n == "fact") return ClaimType::fact;
  if (n == "inference") return ClaimType::inference;
  if (n == "hypothesis") return ClaimType::hypothesis;
  return ClaimType::unknown;
}

std::optional<EdgeRel> edge_rel_from_name(std::string_view name) {
  std::string n = lower_ascii(trim_unicode_whitespace(name));
  std::replace(n.begin(), n.end(), '_', '-');
  if (n == "support" || n == "supports") return EdgeRel::supports;
  if (n == "contradict" || n == "contradicts") return EdgeRel::contradicts;
  if (n == "derived" || n == "derived-from" || n == "derives-from") return EdgeRel::derived_from;
  if (n == "tests" || n == "tested" || n == "tested-by") return EdgeRel::tested_by;
  if (n == "open" || n == "unresolved") return EdgeRel::unresolved;
  return std::nullopt;
}

std::string add_node(InvestigationGraph& graph, NodeKind kind, std::string_view label) {
  const std::string_view trimmed = trim_unicode_whitespace(label);
  for (const auto& node : graph.nodes) {
    if (node.kind == kind && same_label(node.label, trimmed)) return node.id;
  }
  ++graph.seq;
  GraphNode node;
  node.id = std::string(1, kind_letter(kind)) + std::to_string(graph.seq);
  node.kind = kind;
  node.label = std::string(label);
  graph.nodes.push_back(node);
  return node.id;
}

void link(InvestigationGraph& graph, std::string_view from, std::string_view to, EdgeRel rel) {
  const std::string_view from_text = trim_unicode_whitespace(from);
  const std::string_view to_text = trim_unicode_whitespace(to);
  const std::string from_id = resolve(graph, from_text, source_kind(rel));
  const std::string to_id = to_text.empty() ? from_id : resolve(graph, to_text, target_kind(rel));
  for (const auto& edge : graph.edges) {
    if (edge.from == from_id && edge.to == to_id && edge.rel == rel) return;
  }
  graph.edges.push_back(GraphEdge{from_id, to_id, rel});
}

void research_state_apply(ResearchState& state, std::string_view kind, std::string_view text, const Json& input) {
  const std::vector<std::string> cites = cites_of(input);
  const std::string body(text);
  if (kind == "link") {
    const std::string from = text_member(input, "from").value_or(body);
    const std::string to = text_member(input, "to").value_or("");
    const auto rel_text = text_member(input, "rel");
    const EdgeRel rel = rel_text ? edge_rel_from_name(*rel_text).value_or(EdgeRel::unresolved) : EdgeRel::unresolved;
    link(state.graph, from, to, rel);
  } else if (kind == "reject") {
    state.rejected.push_back(body);
    std::erase_if(state.hypotheses, [&](const Claim& c) { return c.text == body; });
    for (const auto& node : state.graph.nodes) {
      if (node.kind == NodeKind::hypothesis && same_label(node.label, body)) {
        const std::string id = node.id;
        link(state.graph, "rejected", id, EdgeRel::contradicts);
        break;
      }
    }
  } else if (kind == "finding") {
    const auto type_text = text_member(input, "claim_type");
    const ClaimType type = type_text ? claim_type_from_name(*type_text) : ClaimType::inference;
    state.findings.push_back(Claim{body, type, cites});
    const std::string finding = add_node(state.graph, NodeKind::finding, body);
    for (const auto& cite : cites) {
      const std::string evidence = add_node(state.graph, NodeKind::evidence, cite);
      link(state.graph, evidence, finding, EdgeRel::supports);
    }
  } else if (kind == "question") {
    state.questions.push_back(body);
    add_node(state.graph, NodeKind::question, body);
  } else if (kind == "hypothesis") {
    state.hypotheses.push_back(Claim{body, ClaimType::hypothesis, {}});
    add_node(state.graph, NodeKind::hypothesis, body);
  } else if (kind == "experiment") {
    const std::string id = add_node(state.graph, NodeKind::experiment, body);
    if (auto tests = text_member(input, "tests"); tests && !tests->empty()) {
      link(state.graph, id, *tests, EdgeRel::tested_by);
    }
    for (const auto& cite : cites) {
      const std::string evidence = add_node(state.graph, NodeKind::evidence, cite);
      link(state.graph, id, evidence, EdgeRel::derived_from);
    }
  } else if (kind == "interesting") {
    state.interesting.push_back(Interesting{text_member(input, "claim_type").value_or("item"), body, ""});
  } else if (kind == "next_action") {
    state.next_actions.push_back(body);
    add_node(state.graph, NodeKind::experiment, body);
  } else {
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
  for (std::size_t i = n > 5 ? n - 5 : 0; i < n; ++i) {
    text += "\n  - " + cut_chars(collapse_whitespace(person_said[i]), 300);
  }
  return user_message(std::move(text));
}

std::expected<void, store::StoreError> store_note_put(store::Store& store, std::string_view project,
                                                      const Note& note) {
  auto json = rec::try_write_text(note);
  if (!json) return std::unexpected(store::json_error(json.error().message));
  const std::string created_at = store::detail::record_time_text(note.created_at);
  return store.with_connection([&](store::Connection& conn) -> std::expected<void, store::StoreError> {
    auto st = QIV_TRY(
        conn.prepare("INSERT OR REPLACE INTO notes(project_id, id, kind, created_at, json) VALUES(?1, ?2, ?3, ?4, ?5)"));
    st.bind(1, project).bind(2, note.id).bind(3, note_kind_name(note.kind)).bind(4, created_at).bind(5, *json);
    return st.run();
  });
}

std::expected<void, store::StoreError> store_research_state_put(store::Store& store, std::string_view project,
                                                                std::string_view session, const ResearchState& state) {
  const std::string json = print_json(research_state_to_json(state));
  const std::string updated_at = store::store_time_text();
  return store.with_connection([&](store::Connection& conn) -> std::expected<void, store::StoreError> {
    auto st = QIV_TRY(conn.prepare(
        "INSERT OR REPLACE INTO research_state(project_id, session_id, updated_at, json) VALUES(?1, ?2, ?3, ?4)"));
    st.bind(1, project).bind(2, session).bind(3, updated_at).bind(4, json);
    return st.run();
  });
}

}  // namespace qiv::runtime::harness
