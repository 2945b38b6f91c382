/*
 * Pins down the exact text, references and counts the builders produce, along with the word
 * matching beneath them. The project-file tests write small trees into temporary folders and go
 * through one helper with default arguments; the rule tests build their sets in memory. Many cases
 * use a tiny budget or sit right at a limit, so their expected values rest on token counts and
 * fixed wording, and a change to either shows up here.
 */
#include "qiv/runtime/engine/bound_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

const std::vector<std::string> kNames{"AGENTS.md"};

// Spelled out by hand instead of shared with the builder, so a change to the wording makes these
// tests fail. It ends in a newline, and the expected texts add another to form the empty line
// before the first section.
std::string header(std::string_view name = "AGENTS.md") {
  return "From the project's own file " + std::string(name) +
         " (written for this project, not by QIV). Follow it where it applies to this task; the person's request "
         "comes first.\n";
}

// The empty default task gives each section a score of 0, so sections are then considered in file
// order.
std::optional<RulesBlock> notes(const qiv::testing::TempDir& dir, std::string_view task = "",
                                std::uint32_t budget = kProjectNotesBudget,
                                const std::vector<std::string>& names = kNames) {
  return project_notes_build(dir.path(), names, task, budget);
}

std::vector<std::string> ids(const RulesBlock& b) {
  std::vector<std::string> out;
  for (const RuleRef& r : b.applied) out.push_back(r.id);
  return out;
}

TEST(BoundRulesWords, QueryWordsAndStems) {
  // Both "use" and "the" are dropped as stop words, which leaves one stem.
  EXPECT_EQ(query_words("Use the tests"), (WordSet{"test"}));
  EXPECT_EQ(query_words("testing, tests; tested!"), (WordSet{"test"}));
  // "go" and "id" are too short and the rest are stop words; "USING" shows that lower-casing comes
  // before the stop-word test.
  EXPECT_EQ(query_words("go id this use USING about"), WordSet{});
  // "bus" keeps its "s", since removing it would leave 2 characters, while "boxes" loses "es" and
  // keeps exactly 3. Digits count as word characters.
  EXPECT_EQ(query_words("Policies boxes bus ÜBERSICHT 2024"), (WordSet{"polic", "box", "bus", "übersicht", "2024"}));
  // Three characters are counted as characters, before lower-casing.
  EXPECT_EQ(query_words("été ab"), (WordSet{"été"}));

  struct Case {
    std::string_view word, stem;
  };
  // Several words sit on either side of the length limit: "sing" and "bed" are too short to lose
  // their suffix, while "cats" is just long enough. "élans" shows that length is counted in
  // characters.
  const Case cases[] = {{"testing", "test"}, {"sing", "sing"},  {"parties", "part"}, {"ties", "tie"},
                        {"boxes", "box"},    {"yes", "yes"},    {"wanted", "want"},  {"bed", "bed"},
                        {"cats", "cat"},     {"bus", "bus"},    {"tests", "test"},   {"élans", "élan"},
                        {"word", "word"}};
  for (const Case& c : cases) EXPECT_EQ(word_stem(c.word), c.stem) << c.word;
}

TEST(BoundRulesWords, RuleScore) {
  const Rule secrets{"s1", "Never commit secrets", {"security"}, false};
  // The text shares "secret" for 1 point and the tag "security" adds 3.
  EXPECT_EQ(rule_score(secrets, query_words("security secrets")), 4U);
  EXPECT_EQ(rule_score(secrets, query_words("commit")), 1U);
  EXPECT_EQ(rule_score(secrets, query_words("s1 unrelated")), 0U) << "the id takes no part";
  // A tag of several words matches only that whole string.
  const Rule multi{"m", "x", {"Code Review"}, false};
  EXPECT_EQ(rule_score(multi, query_words("code review")), 0U);
  EXPECT_EQ(rule_score(multi, WordSet{"code review"}), 3U);
  EXPECT_EQ(tag_words(std::vector<std::string>{"Testing", "Docs"}), (WordSet{"test", "doc"}));
  EXPECT_EQ(count_shared_words(WordSet{"a", "b"}, WordSet{"b", "c"}), 1U);
}

TEST(ProjectNotes, OneLineFileIsTheIntro) {
  qiv::testing::TempDir dir;
  dir.write("AGENTS.md", "Always run the tests.");
  auto block = notes(dir);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->text, header() + "\nAlways run the tests.");
  // References to the project file carry version 0, and a section without a title gets the id
  // "intro".
  EXPECT_EQ(block->applied, (std::vector<RuleRef>{{"AGENTS.md", 0, "intro"}}));
  EXPECT_EQ(block->held_back, 0U);
}

TEST(ProjectNotes, Headings) {
  struct Case {
    std::string file;
    std::vector<std::string> applied;
  };
  // All sections are expected to be shown, so the ids list each title in file order. In the second
  // case neither line is a heading: one has no blank after the hash and the other has seven
  // hashes. The fenced cases show that a marker may be indented or followed by a language name. In
  // the last case a title of 60 characters is cut to 48 for the reference.
  const Case cases[] = {
      {"\n\n  \n# Build\nmake\n", {"Build"}},  // blank lines before the first heading make no intro
      {"#Heading\n####### x\n", {"intro"}},
      {"intro\n```\n# x\n```\n## After\ntext\n", {"intro", "After"}},
      {"intro\n  ~~~sh\n# x\n  ~~~\n", {"intro"}},
      {"  ## Build\nmake\n", {"Build"}},
      {"#   \nbody\n", {"intro"}},            // a hash sign and blanks: an empty title
      {"# A\n# \n## B\n", {"A", "intro", "B"}},  // an empty-titled section with only its heading line stays
      {"###### Six\nx\n", {"Six"}},
      {"# " + std::string(60, 'x') + "\n", {std::string(48, 'x')}},
  };
  for (const Case& c : cases) {
    qiv::testing::TempDir dir;
    dir.write("AGENTS.md", c.file);
    auto block = notes(dir);
    ASSERT_TRUE(block) << c.file;
    EXPECT_EQ(ids(*block), c.applied) << c.file;
  }
}

TEST(ProjectNotes, SectionsShownInFileOrderMostRelevantFirst) {
  qiv::testing::TempDir dir;
  // B = max(budget - overhead, budget / 4) = 100 / 4 = 25 tokens with a budget of 100.
  const std::string big(70, 'y');  // 22 tokens with the heading and the last word
  // The word "tests" stands in both the heading and the text of its section but counts once, so
  // the score is 1. Deploy and Style score 0 and keep their file order behind it.
  dir.write("AGENTS.md", "intro\n# Deploy\n" + big + " deploy\n# Tests\n" + big + " tests\n# Style\nshort\n");
  auto block = notes(dir, "fix the tests", 100);
  ASSERT_TRUE(block);
  // intro (2 tokens) always; Tests scores 1 and fits (22 tokens); Deploy (22) and Style (4) no longer fit.
  EXPECT_EQ(ids(*block), (std::vector<std::string>{"intro", "Tests"}));
  EXPECT_EQ(block->held_back, 2U);
  EXPECT_EQ(block->text, header() + "\nintro\n\n# Tests\n" + big + " tests\n\nNot shown here (read AGENTS.md for them): "
                                    "Deploy; Style.");
}

TEST(ProjectNotes, AFirstSectionOverTheBudgetIsCutAndFillsIt) {
  qiv::testing::TempDir dir;
  std::string intro;
  for (int i = 0; i < 100; ++i) intro += "0123456789";
  dir.write("AGENTS.md", intro + "\n# Next\nsmall\n");
  auto block = notes(dir, "", 100);  // B = 25: 100 characters shown
  ASSERT_TRUE(block);
  // The cut intro is charged all 25 tokens, so the short section after it has no room and is named
  // instead.
  EXPECT_EQ(block->text, header() + "\n" + intro.substr(0, 100) + "\n\nNot shown here (read AGENTS.md for them): Next.");
  EXPECT_EQ(ids(*block), (std::vector<std::string>{"intro"}));
  EXPECT_EQ(block->held_back, 1U);
}

TEST(ProjectNotes, FifteenTitlesNotShownNameTwelve) {
  qiv::testing::TempDir dir;
  std::string file(400, 'z');  // fills B = 25 (budget 100) alone
  for (int i = 1; i <= 15; ++i) file += "\n# T" + std::to_string(i) + "\nbody";
  dir.write("AGENTS.md", file);
  auto block = notes(dir, "", 100);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->held_back, 15U);
  // The count covers all 15 sections, but the sentence names 12 titles and gives the remaining 15
  // - 12 = 3 as a number.
  EXPECT_TRUE(block->text.ends_with("\nNot shown here (read AGENTS.md for them): T1; T2; T3; T4; T5; T6; T7; T8; T9; "
                                    "T10; T11; T12 and 3 more."))
      << block->text;
}

TEST(ProjectNotes, CandidatesAndNestedFiles) {
  {
    qiv::testing::TempDir dir;
    dir.write("AGENTS.md", " \n\t\n");
    // With no nested file either, there is nothing to show and no block at all.
    EXPECT_FALSE(notes(dir)) << "a blank root file is passed over";
  }
  {
    qiv::testing::TempDir dir;
    dir.write("app/AGENTS.md", "x");
    auto block = notes(dir);
    ASSERT_TRUE(block);
    // A nested file alone is enough for a block, but it has no header, because no text from a root
    // file follows.
    EXPECT_EQ(block->text,
              "Folders with their own AGENTS.md: app/AGENTS.md. Read the one for a folder before you change files in "
              "it.");
    EXPECT_TRUE(block->applied.empty());
    EXPECT_EQ(block->held_back, 0U);
  }
  {
    qiv::testing::TempDir dir;
    dir.write("AGENTS.md", " ");
    dir.write("NOTES.md", "Second choice.");
    dir.write("lib/NOTES.md", "x");
    dir.write("lib/AGENTS.md", "x");  // the first candidate present in a folder wins
    auto block = notes(dir, "", kProjectNotesBudget, {"AGENTS.md", "NOTES.md"});
    ASSERT_TRUE(block);
    // The root and each folder choose on their own: the blank root AGENTS.md gives way to
    // NOTES.md, while lib is listed with AGENTS.md, the first candidate present there.
    EXPECT_EQ(block->text, header("NOTES.md") +
                               "\nSecond choice.\n\nFolders with their own NOTES.md: lib/AGENTS.md. Read the one for a "
                               "folder before you change files in it.");
    EXPECT_EQ(block->applied, (std::vector<RuleRef>{{"NOTES.md", 0, "intro"}}));
  }
  {
    qiv::testing::TempDir dir;
    for (std::string_view skipped : {".git", "node_modules", "build", "target", "dist", "vendor", "venv",
                                     "__pycache__", ".hidden"}) {
      dir.write(std::string(skipped) + "/AGENTS.md", "x");
      // The inner folder shows that a skipped folder is not entered either, beyond being left out
      // of the list itself.
      dir.write(std::string(skipped) + "/inner/AGENTS.md", "x");
    }
    dir.write("src/build/AGENTS.md", "x");  // skipped at the second level too
    dir.write("a/b/c/AGENTS.md", "x");      // three levels down
    dir.write("a/b/AGENTS.md", "x");
    dir.write("a/AGENTS.md/keep", "x");  // a folder of that name is not a file
    // These 14 and a/b make 15 folders found. After sorting, the cut to 12 keeps a/b and m100 to
    // m110.
    for (int i = 0; i < 14; ++i) dir.write("m" + std::to_string(100 + i) + "/AGENTS.md", "x");
    auto block = notes(dir);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->text,
              "Folders with their own AGENTS.md: a/b/AGENTS.md, m100/AGENTS.md, m101/AGENTS.md, m102/AGENTS.md, "
              "m103/AGENTS.md, m104/AGENTS.md, m105/AGENTS.md, m106/AGENTS.md, m107/AGENTS.md, m108/AGENTS.md, "
              "m109/AGENTS.md, m110/AGENTS.md. Read the one for a folder before you change files in it.");
  }
}

TEST(ProjectNotes, TheWalkStopsAtFourThousandEntries) {
  // Root: folder "a" and n files; "a" holds only the folder "s", which has
  // its own file. "s" is the entry after the root's n + 1.
  auto found = [](int files) {
    qiv::testing::TempDir dir;
    dir.write("a/s/AGENTS.md", "x");
    // The order in which the directory yields these files does not matter, since the whole root is
    // scanned before "a" is entered.
    for (int i = 0; i < files; ++i) dir.write("f" + std::to_string(i), "");
    return notes(dir).has_value();
  };
  EXPECT_TRUE(found(3998));   // s is the 4,000th entry
  EXPECT_FALSE(found(3999));  // s would be the 4,001st
}

TEST(ProjectNotes, ALinkIsNeverFollowed) {
  qiv::testing::TempDir outside;
  const fs::path secret = outside.write("secret.txt", "the person's private text");
  outside.write("folder/AGENTS.md", "x");
  {
    qiv::testing::TempDir dir;
    fs::create_symlink(secret, dir / "AGENTS.md");
    // A link to a folder is reported as a link and not as a directory, so the walk passes it by.
    fs::create_directory_symlink(outside / "folder", dir / "linked");
    EXPECT_FALSE(notes(dir)) << "neither the linked file nor the linked folder is read";
  }
  {
    qiv::testing::TempDir dir;
    fs::create_symlink(secret, dir / "AGENTS.md");
    dir.write("README.md", "Plain.");
    auto block = notes(dir, "", kProjectNotesBudget, {"AGENTS.md", "README.md"});
    ASSERT_TRUE(block);
    // A linked candidate is treated like an unreadable one, so the next name is tried.
    EXPECT_EQ(block->text, header("README.md") + "\nPlain.");
  }
  {
    qiv::testing::TempDir dir;
    // Without the non-blocking open, reading a FIFO that has no writer would hang this test.
    ASSERT_EQ(::mkfifo((dir / "AGENTS.md").c_str(), 0600), 0);
    EXPECT_FALSE(notes(dir)) << "a FIFO is neither waited on nor read";
  }
}

TEST(ProjectNotes, ReadsOnlyTheFirst64KiB) {
  qiv::testing::TempDir dir;
  std::string file(65535, 'a');
  file += "\xc3\xa9";  // é cut in two by the limit
  file += "tail";
  dir.write("AGENTS.md", file);
  // The limit is 65,536 bytes: the 65,535 letters and the first byte of é. The large budget keeps
  // the section from being cut, so the end of the text shows the read limit alone.
  auto block = notes(dir, "", 100000);
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->text.ends_with(std::string(10, 'a') + "\xEF\xBF\xBD")) << "the cut character is replaced";
}

TEST(RulesBlockMerge, ProjectFirst) {
  const RulesBlock project{{{"AGENTS.md", 0, "intro"}}, "P", 1};
  // An empty rules block must add neither a separator nor a count.
  EXPECT_EQ(RulesBlock::merge(RulesBlock{}, project), project);
  const RulesBlock rules{{{"style", 2, "r1"}}, "R", 3};
  // Project text and references come first although rules is the first argument, and the counts
  // add up to 1 + 3 = 4.
  EXPECT_EQ(RulesBlock::merge(rules, project),
            (RulesBlock{{{"AGENTS.md", 0, "intro"}, {"style", 2, "r1"}}, "P\n\nR", 4}));
}

RuleSet set(std::string name, std::uint32_t version, std::vector<Rule> rules) {
  return RuleSet{std::move(name), version, "", std::move(rules)};
}

TEST(SessionContextLines, Rendering) {
  const std::vector<RuleSet> sets{
      set("style", 2, {{"brief", "Keep replies brief", {}, false}, {"tests", "Run the tests", {"testing"}, false}}),
      set("sec", 1, {{"secrets", "Never commit secrets", {"security"}, true}, {"other", "Unrelated", {}, false}})};

  // "secrets" shares no word with the task but is marked always, so it leads. "tests" scores 4,
  // one for its text and three for its tag, and the other two score 0 and are held back.
  RulesBlock b = session_context_lines(sets, "fix the failing tests", kBoundRulesBudget);
  EXPECT_EQ(b.text,
            "Follow these rules (style v2, sec v1):\n- [secrets] Never commit secrets\n- [tests] Run the tests\n2 more "
            "rules cover other kinds of work. Only if this task needs one that is not listed, rules.lookup(query) "
            "finds it.");
  EXPECT_EQ(b.applied, (std::vector<RuleRef>{{"sec", 1, "secrets"}, {"style", 2, "tests"}}));
  EXPECT_EQ(b.held_back, 2U);

  // A budget of 1 shows only the rule marked always, over the budget.
  b = session_context_lines(sets, "brief tests", 1);
  EXPECT_EQ(b.applied, (std::vector<RuleRef>{{"sec", 1, "secrets"}}));
  // Both "brief" and "tests" match the task, yet they count as held back along with "other",
  // because nothing fits after the first rule.
  EXPECT_EQ(b.held_back, 3U);
  // Equal scores keep their running order.
  b = session_context_lines(sets, "run keep", kBoundRulesBudget);
  EXPECT_EQ(b.applied, (std::vector<RuleRef>{{"sec", 1, "secrets"}, {"style", 2, "brief"}, {"style", 2, "tests"}}));
  // The always rule's 9 tokens count: "- [brief] Keep replies brief\n" (8) fits 17, not 16.
  b = session_context_lines(sets, "brief replies", 17);
  EXPECT_EQ(b.applied, (std::vector<RuleRef>{{"sec", 1, "secrets"}, {"style", 2, "brief"}}));
  b = session_context_lines(sets, "brief replies", 16);
  EXPECT_EQ(b.applied, (std::vector<RuleRef>{{"sec", 1, "secrets"}}));

  const std::vector<RuleSet> plain{set("style", 2, {{"brief", "Keep replies brief", {}, false}})};
  b = session_context_lines(plain, "deploy", kBoundRulesBudget);
  // The heading still names the set when no rule matches, and the rule left out is counted in the
  // closing sentence.
  EXPECT_EQ(b.text,
            "Follow these rules (style v2):\n(none matched this task)\n1 more rules cover other kinds of work. Only if "
            "this task needs one that is not listed, rules.lookup(query) finds it.");
  EXPECT_TRUE(b.applied.empty());

  b = session_context_lines(plain, "brief", kBoundRulesBudget);
  // With nothing held back the closing sentence is left out, and the newline after the last rule
  // is trimmed.
  EXPECT_EQ(b.text, "Follow these rules (style v2):\n- [brief] Keep replies brief");
  EXPECT_EQ(b.held_back, 0U);

  // A set without rules gives the same empty block as no sets at all, so no heading appears with
  // nothing beneath it.
  EXPECT_EQ(session_context_lines(std::vector<RuleSet>{set("empty", 1, {})}, "x", 400), RulesBlock{});
  EXPECT_EQ(session_context_lines({}, "x", 400), RulesBlock{});
}

}  // namespace
}  // namespace qiv::runtime
