/*
 * Tests the stored form of diagrams and the naming of their kinds. The first tests fix the written
 * bytes, the round trip and what reading tolerates, both with a metadata line and for plain
 * Mermaid. The last two check that names, headers and families agree for the nine kinds, and how
 * loosely a request may name one. Tables pair an input with an optional kind, where none means
 * that the input must be refused.
 */
#include "qiv/tools/diagram/model.hpp"

#include <gtest/gtest.h>

namespace qiv::tools {
namespace {

TEST(DiagramStoredText, IsTheMetadataLineThenTheSourceWithOneFinalLineFeed) {
  // The source ends in blanks, empty lines and a tab, all of which must go, while the indentation
  // of its second line must stay.
  auto d = Diagram::make(DiagramKind::sequence, "Login", "sequenceDiagram\n  A->>B: hi  \n\n \t\n");
  EXPECT_EQ(d.to_stored_text(),
            "%% qiv-diagram {\"kind\":\"sequence\",\"title\":\"Login\",\"version\":1,\"revises\":null}\n"
            "sequenceDiagram\n  A->>B: hi\n");
  // The quotes and the line feed must come out escaped, or the metadata would break its JSON or
  // spill onto a second line.
  d.title = "Say \"hi\"\n";
  d.version = 4;
  d.revises = "abc";
  EXPECT_EQ(d.to_stored_text(),
            "%% qiv-diagram {\"kind\":\"sequence\",\"title\":\"Say \\\"hi\\\"\\n\",\"version\":4,\"revises\":\"abc\"}\n"
            "sequenceDiagram\n  A->>B: hi\n");
}

TEST(DiagramStoredText, ReadsBackWhatWasWritten) {
  for (const DiagramKind kind : kDiagramKinds) {
    // The source need not match its kind, because storing and reading do not run the checker. The
    // non-ASCII title shows that the JSON keeps such text intact.
    auto d = Diagram::make(kind, "Ünïcode title", "line one\r\nline two\n\n");
    d.version = 7;
    d.revises = "0123";
    const auto back = Diagram::from_stored_text(d.to_stored_text());
    ASSERT_TRUE(back) << diagram_kind_name(kind);
    EXPECT_EQ(back->kind, kind);
    EXPECT_EQ(back->title, d.title);
    EXPECT_EQ(back->version, 7u);
    EXPECT_EQ(back->revises, "0123");
    // The source is the one field that does not return as given: the carriage return between the
    // lines and the trailing line feeds are gone.
    EXPECT_EQ(back->source, "line one\nline two");
  }
}

// Separates the two outcomes of bad metadata: a faulty title, version or revises falls back to its
// default, while a faulty kind or broken JSON refuses the text.
TEST(DiagramStoredText, ReadsItsMetadataLeniently) {
  struct Case {
    const char* text;
    std::optional<DiagramKind> kind;  // none: not a diagram
    const char* title;
    std::uint32_t version;
    std::optional<std::string> revises;
  };
  const std::string m = "%% qiv-diagram ";
  // Negative, fractional and quoted versions keep the default 1, whereas 4294967301 is an unsigned
  // number and wraps to 5. `Sequence` is refused because stored names are matched exactly. In rows
  // without a kind the remaining fields are placeholders and are not compared.
  const Case cases[] = {
      {"{\"kind\":\"er\",\"title\":\"T\",\"version\":3,\"revises\":\"x\"}", DiagramKind::er, "T", 3, "x"},
      {"{\"kind\":{\"class\":null},\"title\":\"T\"}", DiagramKind::class_, "T", 1, std::nullopt},
      {"{\"kind\":\"flowchart\",\"version\":-1}", DiagramKind::flowchart, "", 1, std::nullopt},
      {"{\"kind\":\"flowchart\",\"version\":2.5}", DiagramKind::flowchart, "", 1, std::nullopt},
      {"{\"kind\":\"flowchart\",\"version\":\"3\"}", DiagramKind::flowchart, "", 1, std::nullopt},
      {"{\"kind\":\"flowchart\",\"version\":4294967301}", DiagramKind::flowchart, "", 5, std::nullopt},
      {"{\"kind\":\"state\",\"title\":5,\"revises\":null}", DiagramKind::state, "", 1, std::nullopt},
      {"{\"kind\":\"state\",\"revises\":7}", DiagramKind::state, "", 1, std::nullopt},
      {"{\"kind\":\"Sequence\",\"title\":\"T\"}", std::nullopt, "", 0, std::nullopt},
      {"{\"kind\":{\"class\":1}}", std::nullopt, "", 0, std::nullopt},
      {"{\"kind\":{\"class\":null,\"er\":null}}", std::nullopt, "", 0, std::nullopt},
      {"{\"title\":\"T\"}", std::nullopt, "", 0, std::nullopt},
      {"{\"kind\":\"flowchart\"", std::nullopt, "", 0, std::nullopt},
      {"[\"flowchart\"]", std::nullopt, "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // A valid header on the next line never rescues bad metadata.
    const auto back = Diagram::from_stored_text(m + c.text + "\nflowchart LR\n  a --> b\n");
    // ASSERT stops here on a mismatch, so that the lines below do not read an empty optional.
    ASSERT_EQ(back.has_value(), c.kind.has_value()) << c.text;
    if (!back) continue;
    EXPECT_EQ(back->kind, *c.kind) << c.text;
    EXPECT_EQ(back->title, c.title) << c.text;
    EXPECT_EQ(back->version, c.version) << c.text;
    EXPECT_EQ(back->revises, c.revises) << c.text;
    // Holds for the accepted rows alike, showing that the faults in their metadata do not touch
    // the source.
    EXPECT_EQ(back->source, "flowchart LR\n  a --> b") << c.text;
  }
}

TEST(DiagramStoredText, ReadsPlainMermaidByItsFirstMeaningfulLine) {
  struct Case {
    const char* text;
    std::optional<DiagramKind> kind;
  };
  // Covers both spellings where Mermaid has two, such as `stateDiagram` and `stateDiagram-v2`, and
  // wrong letter case, which is refused. In the last row the marker lacks its final blank, so the
  // line counts as a comment and `graph TD` decides.
  const Case cases[] = {
      {"\n  \n%%{init: {'theme':'dark'}}%%\ngraph TD\n  a --> b\n\n", DiagramKind::flowchart},
      {"flowchart LR\n", DiagramKind::flowchart},
      {"sequenceDiagram\n", DiagramKind::sequence},
      {"classDiagram-v2\n", DiagramKind::class_},
      {"classDiagram\n", DiagramKind::class_},
      {"stateDiagram\n", DiagramKind::state},
      {"stateDiagram-v2\n", DiagramKind::state},
      {"erDiagram\n", DiagramKind::er},
      {"statediagram\n", std::nullopt},
      {"ClassDiagram\n", std::nullopt},
      {"pie title Pets\n", std::nullopt},
      {"\n%% only a comment\n  \n", std::nullopt},
      {"", std::nullopt},
      {"%% qiv-diagram\ngraph TD\n", DiagramKind::flowchart},
  };
  for (const auto& c : cases) {
    const auto back = Diagram::from_stored_text(c.text);
    ASSERT_EQ(back.has_value(), c.kind.has_value()) << c.text;
    if (!back) continue;
    EXPECT_EQ(back->kind, *c.kind) << c.text;
    EXPECT_EQ(back->title, "");
    EXPECT_EQ(back->version, 1u);
    EXPECT_EQ(back->revises, std::nullopt);
  }
  // Plain text is kept from its very first byte: the blank lines and the directive that were
  // skipped in the search for the header remain in the source, and only the end is trimmed.
  const auto directive = Diagram::from_stored_text("\n  \n%%{init: {}}%%\ngraph TD\n  a --> b\n\n");
  ASSERT_TRUE(directive);
  EXPECT_EQ(directive->source, "\n  \n%%{init: {}}%%\ngraph TD\n  a --> b");
}

TEST(DiagramKinds, HaveTheirNamesHeadersAndFamilies) {
  // Both lists follow the order of kDiagramKinds and are read with the same index.
  const char* names[] = {"flowchart", "sequence",   "class",        "state",        "er",
                         "component", "dependency", "architecture", "orchestration"};
  const char* headers[] = {"flowchart", "sequenceDiagram", "classDiagram", "stateDiagram-v2", "erDiagram",
                           "flowchart", "flowchart",       "flowchart",    "flowchart"};
  for (std::size_t i = 0; i < kDiagramKinds.size(); ++i) {
    const DiagramKind kind = kDiagramKinds[i];
    EXPECT_EQ(diagram_kind_name(kind), names[i]);
    EXPECT_EQ(diagram_kind_expected_header(kind), headers[i]);
    // Ties three functions together: the header a kind expects must itself be recognised, and as
    // that kind's family. For component this goes from `flowchart` to the flowchart kind, not back
    // to component.
    EXPECT_EQ(diagram_header_kind(diagram_kind_expected_header(kind)), diagram_kind_family(kind)) << names[i];
    EXPECT_EQ(diagram_kind_from_name(names[i]), kind);
  }
}

TEST(DiagramKinds, ARequestNamesAKindLoosely) {
  struct Case {
    const char* text;
    std::optional<DiagramKind> kind;
  };
  // The third row has a no-break space in front and an ideographic space behind, so trimming has
  // to know Unicode blanks. `STATE DIAGRAM diagram` needs lower-casing before the suffix is
  // removed, and its removal twice.
  const Case cases[] = {
      {"Sequence Diagram", DiagramKind::sequence},
      {" ER ", DiagramKind::er},
      {"\u00a0class\u3000", DiagramKind::class_},
      {"STATE DIAGRAM diagram", DiagramKind::state},
      {"architecture", DiagramKind::architecture},
      {"entity relationship", std::nullopt},
      {"sequencediagram", std::nullopt},
      {"diagram", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(diagram_kind_parse(c.text), c.kind) << c.text;
  // The looseness belongs to requests; the lookup used for stored names still refuses a capital
  // letter.
  EXPECT_EQ(diagram_kind_from_name("Sequence"), std::nullopt);
}

}  // namespace
}  // namespace qiv::tools
