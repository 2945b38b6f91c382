// The checker's frame and the flowchart grammar, one table each; the other
// grammars are in grammars_test.cpp.
#include "qiv/tools/diagram/checker.hpp"

#include <gtest/gtest.h>

#include "qiv/tools/diagram/checker_test_cases.hpp"

namespace qiv::tools {
namespace {

using testing::CheckCase;
using testing::expect_cases;

TEST(DiagramChecker, TheFrameChecksSizeHeaderAndBlocks) {
  // The text before the fill is 23 bytes (13 and 10 with their line feeds), so 23 fewer `%` land
  // exactly on the limit and 22 fewer go one over. The fill starts with `%%` and is read as a
  // comment, so the size alone decides the outcome.
  const std::string at_limit = "flowchart LR\n  a --> b\n" + std::string(kDiagramSourceLimit - 23, '%');
  const std::string over_limit = "flowchart LR\n  a --> b\n" + std::string(kDiagramSourceLimit - 22, '%');
  // Guards the count of 23: if the text before the fill changes, the test stops here instead of
  // failing in the table for a confusing reason.
  ASSERT_EQ(at_limit.size(), kDiagramSourceLimit);
  // Each row is a kind, a source and the displayed problems expected, in the order found; an empty
  // list is a source that passes. The rows go from the early returns for size and emptiness,
  // through the header checks, to line numbers and blocks left open.
  const CheckCase cases[] = {
      {DiagramKind::flowchart, at_limit, {}},
      {DiagramKind::flowchart, over_limit, {"the source is 65537 bytes; the limit is 65536"}},
      // Only the size counts then, however wrong the rest is.
      {DiagramKind::sequence, "pie\n" + std::string(kDiagramSourceLimit, 'x'),
       {"the source is 65540 bytes; the limit is 65536"}},
      {DiagramKind::flowchart, "", {"the diagram is empty"}},
      {DiagramKind::state, "\n  \n%% a comment\r\n%%{init: {}}%%\n\t\n", {"the diagram is empty"}},
      {DiagramKind::component, "flowchart TD", {"the diagram has a header and nothing else"}},
      {DiagramKind::flowchart, "\n%% header\nflowchart LR;\n", {"line 3: unknown direction `LR;` (use TB, TD, BT, RL or LR)",
                                                                 "the diagram has a header and nothing else"}},
      {DiagramKind::flowchart, "pie\n  a --> b",
       {"line 1: the first line must declare the diagram type (`flowchart` for a flowchart diagram)"}},
      {DiagramKind::state, "nothing here\n  a --> b",
       {"line 1: the first line must declare the diagram type (`stateDiagram-v2` for a state diagram)"}},
      // The wrong header is named, and the rest is still read as a flowchart.
      {DiagramKind::component, "sequenceDiagram\n  A->>B: hi\n  a --> b,",
       {"line 1: a component diagram is written as `flowchart`, not `sequenceDiagram`",
        "line 3: `b,` is not a node id"}},
      {DiagramKind::sequence, "graph XY\n  A->>B: hi",
       {"line 1: a sequence diagram is written as `sequenceDiagram`, not `graph`"}},
      {DiagramKind::architecture, "graph XY\n  a --> b", {"line 1: unknown direction `XY` (use TB, TD, BT, RL or LR)"}},
      {DiagramKind::orchestration, "sequenceDiagram XY",
       {"line 1: a orchestration diagram is written as `flowchart`, not `sequenceDiagram`",
        "line 1: unknown direction `XY` (use TB, TD, BT, RL or LR)", "the diagram has a header and nothing else"}},
      {DiagramKind::dependency, "graph BT\n  a --> b", {}},
      {DiagramKind::flowchart, "flowchart\n  a", {}},
      // Line numbers count blank and comment lines; CR LF ends a line.
      {DiagramKind::flowchart, "flowchart LR\r\n\r\n%% note\r\n  a -->\r\n", {"line 4: an edge has no node on its right"}},
      {DiagramKind::flowchart, "flowchart LR\n  subgraph one\n  a --> b\n",
       {"line 2: `subgraph` is never closed"}},
      {DiagramKind::flowchart, "flowchart LR\n  subgraph outer\n  subgraph inner\n  a\n",
       {"line 2: `subgraph` is never closed", "line 3: `subgraph` is never closed"}},
  };
  expect_cases(cases);
}

TEST(DiagramChecker, EveryStatementIsScannedForBracketsAndQuotes) {
  // The rows pin which fault is named when several are present. `a["x" --> b` closes its quote and
  // so blames the bracket, while `a["open --> b` blames the quote. In `a({x)` the `)` meets `{` on
  // top of the stack. The lone `}` of the state row fails the scan too, but diagram_validate drops
  // that and the state grammar words the problem.
  const CheckCase cases[] = {
      {DiagramKind::flowchart, "flowchart LR\n  a[Start --> b", {"line 2: `[` is not closed"}},
      {DiagramKind::flowchart, "flowchart LR\n  a] --> b", {"line 2: unexpected `]`"}},
      {DiagramKind::flowchart, "flowchart LR\n  a(x] --> b", {"line 2: unexpected `]`"}},
      {DiagramKind::flowchart, "flowchart LR\n  a[\"x\" --> b", {"line 2: `[` is not closed"}},
      {DiagramKind::flowchart, "flowchart LR\n  a[\"(]\"] --> b", {}},
      {DiagramKind::flowchart, "flowchart LR\n  a[\"open --> b", {"line 2: a quote is not closed"}},
      {DiagramKind::flowchart, "flowchart LR\n  a({x) --> b", {"line 2: unexpected `)`"}},
      {DiagramKind::flowchart, "flowchart LR\n  a{ --> b {", {"line 2: `{` is not closed"}},
      // A last lone `{` opens a block and passes the scan.
      {DiagramKind::class_, "classDiagram\n  class A {\n  +int x\n  }", {}},
      {DiagramKind::state, "stateDiagram-v2\n  }", {"line 2: `}` without an open state"}},
      // One problem per statement: the scan's ends its checks.
      {DiagramKind::flowchart, "flowchart LR\n  click a call f() [", {"line 2: `[` is not closed"}},
  };
  expect_cases(cases);
}

TEST(DiagramChecker, InteractiveCallbacksAreRefused) {
  const std::string refused = "interactive callbacks are not allowed in a stored diagram";
  // The refused rows vary the letter case and put the scheme in a quoted label and in message
  // text, since the check looks at the whole statement. The last three must pass: a link, a name
  // that merely begins with `call`, and a `call` with nothing after it, which has no closing
  // blank.
  const CheckCase cases[] = {
      {DiagramKind::flowchart, "flowchart LR\n  a --> b\n  click a call callback()", {"line 3: " + refused}},
      {DiagramKind::flowchart, "flowchart LR\n  a --> b\n  CLICK a CALL run()", {"line 3: " + refused}},
      {DiagramKind::flowchart, "flowchart LR\n  a[\"JavaScript:alert(1)\"] --> b", {"line 2: " + refused}},
      {DiagramKind::sequence, "sequenceDiagram\n  A->>B: see jAvAsCrIpT:void(0)", {"line 2: " + refused}},
      {DiagramKind::flowchart, "flowchart LR\n  a --> b\n  click a href \"https://example.org\"", {}},
      {DiagramKind::flowchart, "flowchart LR\n  a --> b\n  click a callback \"Tooltip\"", {}},
      {DiagramKind::flowchart, "flowchart LR\n  a --> b\n  click a call", {}},
  };
  expect_cases(cases);
}

TEST(DiagramChecker, FlowchartStatements) {
  // The first row is one long valid source that runs many operators, labels, shapes and first
  // words through the grammar together. For `a --> --> b` the pieces are `a`, a blank and `b`, and
  // the blank one counts as a missing right node because it isn't the first. `a, b` has no
  // operator, so the whole statement is quoted instead of one id.
  const CheckCase cases[] = {
      {DiagramKind::flowchart,
       "flowchart TD\n"
       "  A[Start] --> B{Is it?}\n"
       "  B -->|Yes| C(Do it)\n"
       "  B -- No --> D((Stop))\n"
       "  C == done ==> D\n"
       "  C -.-> E & F[(Disk)]\n"
       "  E --- F ~~~ G\n"
       "  G <--> H x--x I o--o J\n"
       "  id1[\"Label with [brackets] and (parens)\"]:::warm\n"
       "  classDef warm fill:#f96\n"
       "  class A,B warm\n"
       "  style C fill:#fff\n"
       "  linkStyle 0 stroke:#f00\n"
       "  direction LR\n"
       "  title Something\n"
       "  accTitle: the title\n"
       "  accDescr: the description\n"
       "  Ünïcode_ид.1/2:3$*~ --> b\n",
       {}},
      {DiagramKind::flowchart, "flowchart LR\n  a -->", {"line 2: an edge has no node on its right"}},
      {DiagramKind::flowchart, "flowchart LR\n  --> b", {"line 2: an edge has no node on its left"}},
      {DiagramKind::flowchart, "flowchart LR\n  a --> --> b", {"line 2: an edge has no node on its right"}},
      {DiagramKind::flowchart, "flowchart LR\n  a & --> b", {"line 2: `` is not a node id"}},
      {DiagramKind::flowchart, "flowchart LR\n  a --> b# & c", {"line 2: `b#` is not a node id"}},
      {DiagramKind::flowchart, "flowchart LR\n  a -- text --> b,c", {"line 2: `b,c` is not a node id"}},
      {DiagramKind::flowchart, "flowchart LR\n  a, b", {"line 2: expected a node, an edge or a statement, found `a, b`"}},
      // The asymmetric shape's `]` has no opening bracket.
      {DiagramKind::flowchart, "flowchart LR\n  a --> E>Flag]", {"line 2: unexpected `]`"}},
      {DiagramKind::flowchart, "flowchart LR\n  #x", {"line 2: expected a node, an edge or a statement, found `#x`"}},
      {DiagramKind::flowchart, "flowchart LR\n  a\n  end", {"line 3: `end` without a `subgraph`"}},
      {DiagramKind::flowchart, "flowchart LR\n  subgraph\n  a", {"line 2: `subgraph` needs an id or a title"}},
      {DiagramKind::flowchart, "flowchart LR\n  subgraph One two\n  a\n  end\n  subgraph x\n  end", {}},
      // Problems are collected to the end, each on its line.
      {DiagramKind::flowchart, "flowchart LR\n  a -->\n  ok\n  --> b\n  end",
       {"line 2: an edge has no node on its right", "line 4: an edge has no node on its left",
        "line 5: `end` without a `subgraph`"}},
  };
  expect_cases(cases);
}

// Calls the helpers directly, to pin edge cases that whole diagrams would hide.
TEST(DiagramChecker, Helpers) {
  struct IdCase {
    const char* text;
    bool id;
  };
  // Letters and digits aren't limited to ASCII: Cyrillic, an Arabic-Indic digit and a Roman
  // numeral sign are accepted. A no-break space is refused like a plain one, since the text isn't
  // trimmed first.
  const IdCase ids[] = {{"a", true},  {"Ab9_$*-./:~", true}, {"ид", true}, {"٣", true}, {"Ⅻ", true},
                        {"", false},  {"a b", false},        {"a#", false}, {"a,b", false}, {"a\u00a0", false}};
  for (const auto& c : ids) EXPECT_EQ(is_diagram_id(c.text), c.id) << c.text;
  EXPECT_EQ(node_id_of("  A[label]"), "A");
  EXPECT_EQ(node_id_of("A:::warm"), "A");
  EXPECT_EQ(node_id_of("A>flag]"), "A");
  EXPECT_EQ(node_id_of("A\"q\""), "A");
  // U+3000 is a blank outside ASCII and must end the id as a plain space does.
  EXPECT_EQ(node_id_of("A\u3000B"), "A");
  EXPECT_EQ(edge_label_cut(" A -- text "), "A");
  EXPECT_EQ(edge_label_cut(" A == text -- more"), "A == text");
  EXPECT_EQ(edge_label_cut(" A == text"), "A");
  EXPECT_EQ(strip_quoted(" A \"1\" "), "A");
  EXPECT_EQ(strip_quoted("\"many\" B"), "B");
  EXPECT_EQ(strip_quoted("\"only\""), "");
  struct TokenCase {
    const char* word;
    bool token;
  };
  // The refusals break one rule each: five characters, seven characters, a mixed middle `-.`, a
  // reversed left end, a reversed right end, and a `--` that starts at 3 instead of 2.
  const TokenCase tokens[] = {{"||--o{", true}, {"}|..|{", true}, {"|o--o|", true}, {"}o..||", true},
                              {"||--o", false}, {"||---o{", false}, {"||-.o{", false}, {"o|--o{", false},
                              {"||--{o", false}, {"|||--o", false}};
  for (const auto& c : tokens) EXPECT_EQ(er_relationship_token(c.word), c.token) << c.word;
  EXPECT_EQ((DiagramProblem{3, "x"}.display()), "line 3: x");
  EXPECT_EQ((DiagramProblem{0, "x"}.display()), "x");
  const auto statements = diagram_statements("a\r\n\n  %% c\n  b  \n");
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0].line, 1u);
  EXPECT_EQ(statements[0].text, "a");
  EXPECT_EQ(statements[1].line, 4u);
  EXPECT_EQ(statements[1].text, "b");
}

}  // namespace
}  // namespace qiv::tools
