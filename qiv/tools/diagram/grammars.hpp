// The grammars of the diagram checker, one per Mermaid type: each looks at
// one statement that passed the bracket scan and the callback check, may
// open or close blocks on the source's one stack, and gives at most one
// problem message (the checker adds the line). Used by checker.cpp only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::tools::diagram_grammar {

struct Block {
  std::uint32_t line = 0;
  std::string keyword;  // as the never-closed message shows it
};

// A statement as the grammars see it: its line, its trimmed text and its
// words (runs of non-blank characters).
struct Statement {
  std::uint32_t line = 0;
  std::string_view text;
  std::vector<std::string_view> words;
};

using Stack = std::vector<Block>;
using Problem = std::optional<std::string>;

Problem flowchart(const Statement& s, Stack& blocks);
Problem sequence(const Statement& s, Stack& blocks);
Problem class_diagram(const Statement& s, Stack& blocks);
Problem state(const Statement& s, Stack& blocks);
Problem er(const Statement& s, Stack& blocks);

}  // namespace qiv::tools::diagram_grammar
