// The check of a diagram's Mermaid source before it is stored.
//
// Not a Mermaid parser: the source is read line by line against a subset of
// the syntax of its kind's Mermaid type. Each meaningful line (a statement;
// blank lines and "%%" comments and directives are none, but keep their
// numbers) passes a bracket and quote scan, a refusal of interactive
// callbacks, and the grammar of its kind; blocks (subgraph, loop, class
// bodies, ...) are kept on one stack for the whole source. Every problem is
// reported, each worded for a model to fix and tied to its line where it has
// one:
//
//   auto problems = diagram_validate(DiagramKind::sequence, source);
//   // "line 3: a message needs `: text` after the receiver"
//   if (problems) for (const auto& p : *problems) text += p.display();
//
// The callback refusal keeps a stored diagram from carrying code a viewer
// would run; it is no security boundary (a viewer renders any diagram with
// Mermaid's strict security level).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/tools/diagram/model.hpp"
#include "qiv/tools/limits.hpp"

namespace qiv::tools {

struct DiagramProblem {
  std::uint32_t line = 0;  // 1-based; 0 when no single line is concerned
  std::string message;

  // "line {}: {}", or the message alone for line 0.
  std::string display() const;
  friend bool operator==(const DiagramProblem&, const DiagramProblem&) = default;
};

struct DiagramStatement {
  std::uint32_t line = 0;
  std::string_view text;  // trimmed; views the source
};

// None when the source passes; otherwise its problems in the order found.
std::optional<std::vector<DiagramProblem>> diagram_validate(DiagramKind kind, std::string_view source);

// The statements of the source, in order: lines split at line feeds (a
// carriage return before one removed), trimmed, without the empty ones and
// those that begin with "%%".
std::vector<DiagramStatement> diagram_statements(std::string_view source);

// A non-empty text of letters, digits and `$ * - . / : _ ~`.
bool is_diagram_id(std::string_view text);
// The node id a flowchart text names: trimmed, up to its first `(`, `[`,
// `{`, `>`, blank or double quote, then up to its first ":::".
std::string_view node_id_of(std::string_view text);
// A flowchart edge piece cut before its first " -- " (or, without one, its
// first " == "), trimmed.
std::string_view edge_label_cut(std::string_view piece);
// Whether the word is an ER relationship operator such as `||--o{`.
bool er_relationship_token(std::string_view word);
// The text without its double-quoted parts, trimmed.
std::string strip_quoted(std::string_view text);

}  // namespace qiv::tools
