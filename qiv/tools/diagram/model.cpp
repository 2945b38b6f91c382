/*
 * Maps diagram kinds to their names and Mermaid headers, and turns a diagram into its stored text
 * and back. One table, indexed by the kind's number, supplies names and headers, and the lookup by
 * name searches through it. Writing fixes the key order and trims the end of the source. Reading
 * first looks for the marker: with it, the metadata alone decides whether there is a diagram;
 * without it, the first line that is neither blank nor a comment must declare a Mermaid type.
 */
#include "qiv/tools/diagram/model.hpp"

#include <utility>
#include <vector>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/text.hpp"
#include "qiv/tools/diagram/text.hpp"

namespace qiv::tools {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view header;
};

// Rows stand in the order of DiagramKind, whose value is the index. A kind added or moved there
// needs the same change here and in kDiagramKinds.
constexpr KindInfo kInfo[] = {
    {"flowchart", "flowchart"},     {"sequence", "sequenceDiagram"}, {"class", "classDiagram"},
    {"state", "stateDiagram-v2"},   {"er", "erDiagram"},             {"component", "flowchart"},
    {"dependency", "flowchart"},    {"architecture", "flowchart"},   {"orchestration", "flowchart"},
};

// The index is not checked, so the kind must be one of the enumerators.
const KindInfo& info(DiagramKind kind) { return kInfo[static_cast<std::size_t>(kind)]; }

// The kind a stored `kind` names: its name as a string, or an object whose
// one key is the name and whose value is null.
std::optional<DiagramKind> stored_kind(const Json& value) {
  if (value.is_string()) return diagram_kind_from_name(value.get_ref<const std::string&>());
  // The size is tested before begin() is read, so an empty object is refused rather than
  // dereferenced. `{"class":null}` names a kind; `{"class":1}` does not.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return diagram_kind_from_name(value.begin().key());
  }
  return std::nullopt;
}

}  // namespace

std::string_view diagram_kind_name(DiagramKind kind) { return info(kind).name; }

std::string_view diagram_kind_expected_header(DiagramKind kind) { return info(kind).header; }

DiagramKind diagram_kind_family(DiagramKind kind) {
  // Rests on the numbering: flowchart to er are 0 to 4 and map to themselves, component and the
  // kinds after it are 5 to 8 and map to flowchart.
  return static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(DiagramKind::er) ? kind
                                                                                          : DiagramKind::flowchart;
}

std::optional<DiagramKind> diagram_kind_from_name(std::string_view name) {
  for (const DiagramKind kind : kDiagramKinds) {
    if (diagram_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

std::optional<DiagramKind> diagram_kind_parse(std::string_view text) {
  std::string word = ascii_lowered(trim_unicode_whitespace(text));
  // The leading blank is part of the suffix, so `diagram` alone and `sequencediagram` stay whole
  // and name no kind. `state diagram diagram` loses the suffix twice and becomes `state`.
  constexpr std::string_view suffix = " diagram";
  while (word.ends_with(suffix)) word.resize(word.size() - suffix.size());
  return diagram_kind_from_name(word);
}

std::optional<DiagramKind> diagram_header_kind(std::string_view line) {
  const auto words = split_unicode_whitespace(line);
  if (words.empty()) return std::nullopt;
  const std::string_view first = words.front();
  if (first == "flowchart" || first == "graph") return DiagramKind::flowchart;
  if (first == "sequenceDiagram") return DiagramKind::sequence;
  if (first == "classDiagram" || first == "classDiagram-v2") return DiagramKind::class_;
  if (first == "stateDiagram" || first == "stateDiagram-v2") return DiagramKind::state;
  if (first == "erDiagram") return DiagramKind::er;
  return std::nullopt;
}

Diagram Diagram::make(DiagramKind kind, std::string title, std::string source) {
  Diagram d;
  d.kind = kind;
  d.title = std::move(title);
  d.source = std::move(source);
  return d;
}

std::string Diagram::to_stored_text() const {
  // Written by hand rather than through a Json object so that the key order
  // and the compact form are fixed whatever the JSON library does.
  std::string out(kDiagramMarker);
  out += "{\"kind\":";
  append_json_string(out, diagram_kind_name(kind));
  out += ",\"title\":";
  // The title is escaped, so a line feed in it becomes `\n` in the JSON and the metadata stays on
  // one line, as reading requires.
  append_json_string(out, title);
  out += ",\"version\":";
  out += std::to_string(version);
  out += ",\"revises\":";
  if (revises) {
    append_json_string(out, *revises);
  } else {
    out += "null";
  }
  out += "}\n";
  // Trimming first makes the line feed added below the only one at the end, however many the
  // source had.
  out += diagram_text::trim_end(source);
  out += '\n';
  return out;
}

std::optional<Diagram> Diagram::from_stored_text(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  // The marker ends in a blank that this trimming removes from a line holding nothing else; such a
  // line is then read as an ordinary Mermaid comment.
  const std::string_view first = lines.empty() ? std::string_view() : trim_unicode_whitespace(lines.front());
  if (first.starts_with(kDiagramMarker)) {
    // Outside text: read leniently, field by field, never as a strict record.
    auto meta = parse_json(first.substr(kDiagramMarker.size()));
    // Once the marker is seen there is no way back to plain Mermaid: broken metadata gives none
    // even if a valid header follows.
    if (!meta || !meta->is_object()) return std::nullopt;
    const auto kind = meta->contains("kind") ? stored_kind((*meta)["kind"]) : std::nullopt;
    if (!kind) return std::nullopt;
    Diagram d;
    d.kind = *kind;
    // Here and below, a field that is absent or of the wrong type leaves the default in place;
    // only the kind is required.
    if (auto it = meta->find("title"); it != meta->end() && it->is_string()) d.title = it->get<std::string>();
    if (auto it = meta->find("version"); it != meta->end() && it->is_number_unsigned()) {
      // Values beyond 32 bits wrap around: 4294967301 is 2^32 + 5 and reads as 5.
      d.version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    if (auto it = meta->find("revises"); it != meta->end() && it->is_string()) d.revises = it->get<std::string>();
    // Starts at 1 to skip the metadata line. The line feed goes between lines, so the source comes
    // back without a final one.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (i > 1) d.source += '\n';
      d.source += lines[i];
    }
    return d;
  }
  for (const std::string_view line : lines) {
    const std::string_view trimmed = trim_unicode_whitespace(line);
    // Directives such as `%%{init: ...}%%` start with `%%` too and are passed over with the
    // comments.
    if (trimmed.empty() || trimmed.starts_with("%%")) continue;
    const auto family = diagram_header_kind(trimmed);
    // The first meaningful line settles it; a header further down is not looked for.
    if (!family) return std::nullopt;
    // The whole text, its line ends as they came, less trailing white space.
    return Diagram::make(*family, "", std::string(diagram_text::trim_end(text)));
  }
  return std::nullopt;
}

}  // namespace qiv::tools
