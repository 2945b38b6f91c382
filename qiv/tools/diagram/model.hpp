// Diagrams as agents store them: Mermaid source with a little metadata, kept
// as a text artifact of the project.
//
// Nine kinds, each declaring one Mermaid type on its first line; the last
// four are flowcharts under another name:
//
//   kind                                                 expected header
//   flowchart                                            flowchart
//   sequence                                             sequenceDiagram
//   class                                                classDiagram
//   state                                                stateDiagram-v2
//   er                                                   erDiagram
//   component, dependency, architecture, orchestration   flowchart
//
// The stored text is one metadata line, the marker "%% qiv-diagram " and
// the compact JSON {"kind","title","version","revises"} in that order, then
// a line feed, the source without trailing white space and one final line
// feed. A Mermaid renderer reads the metadata line as a comment.
//
//   Diagram d = Diagram::make(DiagramKind::sequence, "Login", source);
//   std::string text = d.to_stored_text();
//   std::optional<Diagram> back = Diagram::from_stored_text(text);
//
// Reading back also takes plain Mermaid text whose first meaningful line
// declares one of the five Mermaid types; anything else is no diagram
// (none), which the caller words.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::tools {

// In their numbering order; the first five double as the header families.
enum class DiagramKind : std::uint8_t {
  flowchart,
  sequence,
  class_,
  state,
  er,
  component,
  dependency,
  architecture,
  orchestration,
};

inline constexpr std::array<DiagramKind, 9> kDiagramKinds = {
    DiagramKind::flowchart, DiagramKind::sequence,     DiagramKind::class_,       DiagramKind::state,
    DiagramKind::er,        DiagramKind::component,    DiagramKind::dependency,   DiagramKind::architecture,
    DiagramKind::orchestration};

// The lower-case word of the kind, used in JSON, inputs and messages.
std::string_view diagram_kind_name(DiagramKind kind);
// The Mermaid type the kind's source declares on its first line.
std::string_view diagram_kind_expected_header(DiagramKind kind);
// The header family of the kind: itself for the first five, flowchart for
// the four flowchart-like kinds.
DiagramKind diagram_kind_family(DiagramKind kind);
// The kind whose name is exactly the text (the stored form's matching).
std::optional<DiagramKind> diagram_kind_from_name(std::string_view name);
// A kind as a request names it: trimmed, ASCII letters lower-cased, every
// trailing " diagram" removed, then one of the nine names exactly ("Sequence
// Diagram" and " ER " are kinds, "entity relationship" is not).
std::optional<DiagramKind> diagram_kind_parse(std::string_view text);

// The header family the line declares by its first word (flowchart, graph,
// sequenceDiagram, classDiagram, classDiagram-v2, stateDiagram,
// stateDiagram-v2, erDiagram; matched exactly), or none.
std::optional<DiagramKind> diagram_header_kind(std::string_view line);

struct Diagram {
  std::string title;  // empty only for plain Mermaid read back
  std::string source;
  std::optional<std::string> revises;  // the replaced diagram's artifact id, no "art:"
  std::uint32_t version = 1;
  DiagramKind kind = DiagramKind::flowchart;

  // Version 1, revising nothing.
  static Diagram make(DiagramKind kind, std::string title, std::string source);

  std::string to_stored_text() const;
  // Never fails of its own: every defect of the text reads as no diagram.
  static std::optional<Diagram> from_stored_text(std::string_view text);

  friend bool operator==(const Diagram&, const Diagram&) = default;
};

// The stored text's first bytes.
inline constexpr std::string_view kDiagramMarker = "%% qiv-diagram ";

}  // namespace qiv::tools
