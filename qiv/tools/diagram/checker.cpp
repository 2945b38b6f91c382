// The checker's frame (size, statements, header, the bracket and quote scan,
// the callback refusal, blocks left open) and the flowchart grammar.
#include "qiv/tools/diagram/checker.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/tools/diagram/grammars.hpp"
#include "qiv/tools/diagram/text.hpp"

namespace qiv::tools {
namespace {

using diagram_grammar::Problem;
using diagram_grammar::Stack;
using diagram_grammar::Statement;

bool is_open(char c) { return c == '(' || c == '[' || c == '{'; }
bool is_close(char c) { return c == ')' || c == ']' || c == '}'; }
char opener_of(char close) { return close == ')' ? '(' : close == ']' ? '[' : '{'; }

// Brackets balance and quotes close within the statement; a last lone `{`
// opens a block and is left for the grammar. With `arrows`, the `)` of the
// sequence arrows `-)` and `--)` before the first colon is no bracket: the
// sequence grammar offers those arrows, so the scan must let them through.
Problem bracket_scan(std::string_view text, bool arrows) {
  std::vector<std::pair<char, std::size_t>> open;
  bool quoted = false;
  // With `arrows` and no colon, find gives npos and the whole text counts as before the colon;
  // without `arrows`, 0 keeps the exemption below from ever applying. In `A-)B: f(x)` the colon is
  // at 4, so the `)` at 2 is skipped while the pair at 7 and 9 is matched as usual.
  const std::size_t head = arrows ? text.find(':') : 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == ')' && i < head && i > 0 && text[i - 1] == '-') continue;
    if (is_open(c)) {
      open.emplace_back(c, i);
    } else if (is_close(c)) {
      if (open.empty() || open.back().first != opener_of(c)) return fmt::format("unexpected `{}`", c);
      open.pop_back();
    }
  }
  // Tested before the open brackets because an open quote hides the closers after it: `a["open]`
  // would otherwise be blamed on its `[`.
  if (quoted) return "a quote is not closed";
  if (open.empty()) return std::nullopt;
  if (open.size() == 1 && open.back().first == '{' && open.back().second + 1 == text.size()) return std::nullopt;
  return fmt::format("`{}` is not closed", open.back().first);
}

Problem callback_check(std::string_view text) {
  // The search runs on a lowercased copy, so `JavaScript:` is found too, quoted or not. ` call `
  // needs a blank on both sides, which lets `click a callback "x"` and a trimmed `click a call`
  // pass.
  const std::string lower = ascii_lowered(text);
  if (lower.find("javascript:") != std::string::npos ||
      (lower.starts_with("click ") && lower.find(" call ") != std::string::npos)) {
    return "interactive callbacks are not allowed in a stored diagram";
  }
  return std::nullopt;
}

Problem grammar_of(DiagramKind family, const Statement& s, Stack& blocks) {
  switch (family) {
    case DiagramKind::sequence: return diagram_grammar::sequence(s, blocks);
    case DiagramKind::class_: return diagram_grammar::class_diagram(s, blocks);
    case DiagramKind::state: return diagram_grammar::state(s, blocks);
    case DiagramKind::er: return diagram_grammar::er(s, blocks);
    default: return diagram_grammar::flowchart(s, blocks);
  }
}

void header_checks(DiagramKind kind, const Statement& first, bool alone, std::vector<DiagramProblem>& problems) {
  const auto declared = diagram_header_kind(first.text);
  // The header is compared with the kind's family, so a component diagram accepts `flowchart`. The
  // checks below add up: one header can yield a type, a direction and a header-only problem.
  const DiagramKind family = diagram_kind_family(kind);
  if (!declared) {
    problems.push_back({first.line, fmt::format("the first line must declare the diagram type (`{}` for a {} diagram)",
                                                diagram_kind_expected_header(kind), diagram_kind_name(kind))});
  } else if (*declared != family) {
    problems.push_back({first.line, fmt::format("a {} diagram is written as `{}`, not `{}`", diagram_kind_name(kind),
                                                diagram_kind_expected_header(kind), first.words.front())});
  }
  if (family == DiagramKind::flowchart && first.words.size() > 1) {
    constexpr std::array<std::string_view, 5> directions = {"TB", "TD", "BT", "RL", "LR"};
    const std::string_view direction = first.words[1];
    bool known = false;
    for (const auto d : directions) known |= d == direction;
    if (!known) {
      problems.push_back(
          {first.line, fmt::format("unknown direction `{}` (use TB, TD, BT, RL or LR)", direction)});
    }
  }
  if (alone) problems.push_back({0, "the diagram has a header and nothing else"});
}

bool is_er_relationship_statement(const Statement& s) {
  return s.words.size() > 1 && er_relationship_token(s.words[1]);
}

}  // namespace

std::string DiagramProblem::display() const {
  if (line == 0) return message;
  return fmt::format("line {}: {}", line, message);
}

std::vector<DiagramStatement> diagram_statements(std::string_view source) {
  std::vector<DiagramStatement> out;
  std::uint32_t number = 0;
  for (const std::string_view line : split_lines(source)) {
    ++number;
    const std::string_view text = trim_unicode_whitespace(line);
    if (text.empty() || text.starts_with("%%")) continue;
    out.push_back({number, text});
  }
  return out;
}

std::optional<std::vector<DiagramProblem>> diagram_validate(DiagramKind kind, std::string_view source) {
  std::vector<DiagramProblem> problems;
  if (source.size() > kDiagramSourceLimit) {
    problems.push_back({0, fmt::format("the source is {} bytes; the limit is {}", source.size(), kDiagramSourceLimit)});
    return problems;
  }
  const auto statements = diagram_statements(source);
  if (statements.empty()) {
    problems.push_back({0, "the diagram is empty"});
    return problems;
  }
  // Each text is trimmed and non-empty, so the word list has a first entry and the flowchart
  // grammar can take words.front() without a test.
  auto statement_of = [](const DiagramStatement& d) {
    return Statement{d.line, d.text, split_unicode_whitespace(d.text)};
  };
  header_checks(kind, statement_of(statements.front()), statements.size() == 1, problems);

  const DiagramKind family = diagram_kind_family(kind);
  Stack blocks;
  for (std::size_t i = 1; i < statements.size(); ++i) {
    const Statement s = statement_of(statements[i]);
    Problem problem = bracket_scan(s.text, family == DiagramKind::sequence);
    // Two brackets have no partner in their own statement: a `}` alone closes a block opened on an
    // earlier line, and the `{` in `A ||--o{ B` belongs to the operator. The scan's finding is
    // dropped there and the later checks decide.
    if (problem && (s.text == "}" || (family == DiagramKind::er && is_er_relationship_statement(s)))) {
      problem.reset();
    }
    // The first problem ends a statement's checks. One refused before grammar_of never touches
    // `blocks`, so it neither opens nor closes a block.
    if (!problem) problem = callback_check(s.text);
    if (!problem) problem = grammar_of(family, s, blocks);
    if (problem) problems.push_back({s.line, std::move(*problem)});
  }
  for (const auto& block : blocks) {
    problems.push_back({block.line, fmt::format("`{}` is never closed", block.keyword)});
  }
  if (problems.empty()) return std::nullopt;
  return problems;
}

bool is_diagram_id(std::string_view text) {
  if (text.empty()) return false;
  constexpr std::string_view extra = "$*-./:_~";
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t c = diagram_text::next_char(text, at);
    // The range test must come before the cast: U+2024 cut to eight bits is 0x24, the code of `$`,
    // and would be let through.
    const bool allowed = (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) ||
                         diagram_text::is_letter_or_digit(c);
    if (!allowed) return false;
  }
  return true;
}

std::string_view node_id_of(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < trimmed.size()) {
    const char32_t c = diagram_text::next_char(trimmed, at);
    if (c == '(' || c == '[' || c == '{' || c == '>' || c == '"' || diagram_text::is_blank(c)) break;
    // Moved on only once a character has passed, so `end` leaves out the one that stops the loop
    // and falls between whole characters.
    end = at;
  }
  std::string_view id = trimmed.substr(0, end);
  if (const auto shorthand = id.find(":::"); shorthand != std::string_view::npos) id = id.substr(0, shorthand);
  return id;
}

std::string_view edge_label_cut(std::string_view piece) {
  // " -- " is looked for first even when " == " stands earlier: `A == text -- more` becomes `A ==
  // text`. With neither, npos makes substr keep the whole piece.
  auto cut = piece.find(" -- ");
  if (cut == std::string_view::npos) cut = piece.find(" == ");
  return trim_unicode_whitespace(piece.substr(0, cut));
}

bool er_relationship_token(std::string_view word) {
  // Two characters each for the left end, the middle and the right end; the length also keeps
  // substr(4, 2) in range. `||--o{` has `--` at 2 and splits into `||` and `o{`, while `|||--o`
  // has it at 3 and fails.
  if (word.size() != 6) return false;
  auto middle = word.find("--");
  if (middle == std::string_view::npos) middle = word.find("..");
  if (middle != 2) return false;
  const std::string_view left = word.substr(0, 2);
  const std::string_view right = word.substr(4, 2);
  const bool left_ok = left == "|o" || left == "||" || left == "}o" || left == "}|";
  const bool right_ok = right == "o|" || right == "||" || right == "o{" || right == "|{";
  return left_ok && right_ok;
}

std::string strip_quoted(std::string_view text) {
  std::string kept;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted) {
      kept += c;
    }
  }
  return std::string(trim_unicode_whitespace(kept));
}

namespace diagram_grammar {
namespace {

// Node labels and edge labels taken out: quoted text and everything inside
// a node's outer brackets go (the brackets stay), then everything between
// bars with the bars.
std::string reduce_labels(std::string_view text) {
  // Quotes and brackets go in a first pass so that a bar inside a node label can't start an edge
  // label: `a[x|y] -->|yes| b` becomes `a[] -->|yes| b`, then `a[] --> b`.
  std::string first;
  bool quoted = false;
  int depth = 0;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (is_open(c)) {
      if (depth == 0) first += c;
      ++depth;
    } else if (is_close(c)) {
      // Also catches a closer without an opener, so depth never goes below zero. `D((Stop))` comes
      // out as `D()`.
      if (depth <= 1) {
        first += c;
        depth = 0;
      } else {
        --depth;
      }
    } else if (depth == 0) {
      first += c;
    }
  }
  std::string out;
  bool label = false;
  for (const char c : first) {
    if (c == '|') {
      label = !label;
    } else if (!label) {
      out += c;
    }
  }
  return out;
}

// Tried in this order. `<-->` stands before `-->`, which would otherwise cut `a<-->b` into `a<`
// and `b`, and `a<` is no node id.
constexpr std::array<std::string_view, 15> kEdgeOperators = {"<-->", "<-.->", "<==>", "-.->", "-.-",
                                                             "--->", "-->",   "---",  "==>",  "===",
                                                             "--o",  "--x",   "o--o", "x--x", "~~~"};

std::vector<std::string> split_at_operators(std::string text) {
  std::vector<std::string> pieces{std::move(text)};
  // Each pass cuts the pieces the last one left, in source order: `a --> b --- c` is two pieces
  // after `-->` and three after `---`. Operators side by side or at an end leave blank or empty
  // pieces, which node_or_edge reports as missing nodes.
  for (const std::string_view op : kEdgeOperators) {
    std::vector<std::string> next;
    for (const auto& piece : pieces) {
      std::size_t from = 0;
      for (auto at = piece.find(op); at != std::string::npos; at = piece.find(op, from)) {
        next.push_back(piece.substr(from, at - from));
        from = at + op.size();
      }
      next.push_back(piece.substr(from));
    }
    pieces = std::move(next);
  }
  return pieces;
}

Problem node_or_edge(const Statement& s) {
  // Labels go first, or an arrow inside a label would count as an edge. A single piece means there
  // was no operator.
  const auto pieces = split_at_operators(reduce_labels(s.text));
  if (pieces.size() == 1) {
    if (is_diagram_id(node_id_of(pieces.front()))) return std::nullopt;
    return fmt::format("expected a node, an edge or a statement, found `{}`", s.text);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = edge_label_cut(pieces[i]);
    if (piece.empty()) return i == 0 ? "an edge has no node on its left" : "an edge has no node on its right";
    std::size_t from = 0;
    while (true) {
      // A piece may join several nodes with `&`, each checked alone. The text after a last `&`
      // counts too, so `a &` fails on an empty id.
      const auto amp = piece.find('&', from);
      const std::string_view part =
          trim_unicode_whitespace(piece.substr(from, amp == std::string_view::npos ? amp : amp - from));
      if (!is_diagram_id(node_id_of(part))) return fmt::format("`{}` is not a node id", part);
      if (amp == std::string_view::npos) break;
      from = amp + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

Problem flowchart(const Statement& s, Stack& blocks) {
  const std::string_view word = s.words.front();
  // Compared before the node check, since `end` would also pass as a node id. Only `subgraph` goes
  // on the stack of a flowchart, so the top needs no keyword check.
  if (word == "end") {
    if (blocks.empty()) return "`end` without a `subgraph`";
    blocks.pop_back();
    return std::nullopt;
  }
  if (word == "subgraph") {
    if (s.words.size() < 2) return "`subgraph` needs an id or a title";
    blocks.push_back({s.line, "subgraph"});
    return std::nullopt;
  }
  // Only the first word is compared; the rest of such a statement isn't read here, which is why
  // `fill:#f96` in a classDef passes.
  constexpr std::array<std::string_view, 9> accepted = {"class",     "style",     "click",   "title",   "classDef",
                                                        "direction", "linkStyle", "accTitle:", "accDescr:"};
  for (const auto a : accepted) {
    if (word == a) return std::nullopt;
  }
  return node_or_edge(s);
}

}  // namespace diagram_grammar

}  // namespace qiv::tools
