/*
 * Pins down how a set of adapters turns into prompt text and into a choice of actions to load
 * early. Fake adapters are joined by offered_descriptors, and that list goes to the function under
 * test: the grouped index, the word scoring, the preload choice, the ready-to-call list or the
 * abilities line. Rendered text is compared in full, so a change of wording, order or line ends in
 * a prompt fails here. The word and extension helpers are tested on their own, and one group
 * repeats questions over a single list to catch an answer kept for the wrong input.
 */
#include "qiv/runtime/harness/turn_capabilities.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine_test_support.hpp"

namespace qiv::runtime::harness {
namespace {

using runtime::testing::TestAdapter;

// A fake whose summary can be set or left out, which is what the index shows in parentheses after
// a namespace's actions. call() ignores its arguments and returns an empty output, because these
// tests list actions and do not run them.
class SummaryAdapter final : public ToolAdapter {
 public:
  SummaryAdapter(std::string ns, std::vector<ActionDescriptor> d, std::optional<std::string> summary)
      : ns_(std::move(ns)), d_(std::move(d)), summary_(std::move(summary)) {}
  std::string namespace_name() const override { return ns_; }
  std::vector<ActionDescriptor> descriptors() const override { return d_; }
  ToolResult call(std::string_view, const Json&, const CallContext&) const override { return ToolOutput{}; }
  std::optional<std::string> summary() const override { return summary_; }

 private:
  std::string ns_;
  std::vector<ActionDescriptor> d_;
  std::optional<std::string> summary_;
};

// The risk defaults to read, so a "[read-only]" label in an expected string comes from leaving the
// third argument out.
ActionDescriptor action(std::string name, std::string summary, RiskTier risk = RiskTier::read) {
  return ActionDescriptor::make(std::move(name), std::move(summary), risk);
}

TEST(TurnCapabilityIndex, GroupsByNamespaceWithHighestRiskAndSummary) {
  // Both orders are scrambled on purpose: files, web, browser must come out as browser, files,
  // web, and files.write is given before files.read but listed after it. One mutate action is
  // enough to mark all of files as changing state. A namespace without a summary gets no
  // parentheses.
  Adapters adapters{
      std::make_shared<SummaryAdapter>(
          "files", std::vector{action("files.write", "write", RiskTier::mutate), action("files.read", "read")},
          "project files"),
      std::make_shared<SummaryAdapter>("web", std::vector{action("web.search", "search the web")}, std::nullopt),
      std::make_shared<SummaryAdapter>("browser", std::vector{action("browser.look", "look", RiskTier::observe)},
                                       std::nullopt)};
  EXPECT_EQ(render_capability_index(adapters, offered_descriptors(adapters)),
            "Tools (use load_action(name) to get an action's schema before calling it):\n"
            "- browser [observe]: browser.look\n"
            "- files [changes-state]: files.read, files.write (project files)\n"
            "- web [read-only]: web.search\n");
}

TEST(TurnCapabilityIndex, FileExtensions) {
  struct Case {
    std::string_view word;
    std::optional<std::string> ext;
  };
  // The accepted words show the clean-up: case is lowered, and the comma and brackets around a
  // name are dropped. The refused ones cover nothing before the dot, a one-letter ending, a
  // seven-letter ending and an ending that starts with a digit. "m4a" shows that a digit later in
  // the ending is fine.
  const Case cases[] = {
      {"report.xlsx", "xlsx"},   {"report.XLSX,", "xlsx"}, {"(data.csv)", "csv"},
      {".bashrc", std::nullopt}, {"a.b", std::nullopt},    {"a.toolong", std::nullopt},
      {"v1.22", std::nullopt},   {"x.m4a", "m4a"},         {"plain", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(word_file_extension(c.word), c.ext) << c.word;
}

TEST(TurnCapabilityIndex, TaskWordsDropShortAndStopWords) {
  // "ab" goes for its length, while "tell", "what" and "the" go as stop words although they are no
  // shorter than words that could stay. The hyphen splits "files-list" in two, "Größe" is lowered
  // without being cut at its non-ASCII letters, and the order of the text is kept.
  EXPECT_EQ(text_words("Please tell me: what the Größe of ab THE files-list is"),
            (std::vector<std::string>{"größe", "files", "list"}));
}

// The word "xlsx" stands in one summary and in no action name, and "files" is a namespace with two
// actions; the tests below rely on both facts.
class TurnCapabilityPreloadFixture : public ::testing::Test {
 protected:
  Adapters adapters{
      std::make_shared<TestAdapter>("sheet", std::vector{action("sheet.read", "read a spreadsheet (xlsx)"),
                                                         action("sheet.chart", "draw a chart")}),
      std::make_shared<TestAdapter>("files", std::vector{action("files.read", "read a project file"),
                                                         action("files.search", "search files by content")}),
      std::make_shared<TestAdapter>("web", std::vector{action("web.fetch", "fetch a page")}),
  };
};

TEST_F(TurnCapabilityPreloadFixture, ChoosesByScoreThenNameWithinLimit) {
  // "files" names both files actions (+2 each); "search" adds 2 more to files.search.
  EXPECT_EQ(choose_preload_actions(offered_descriptors(adapters), "search the files", 2),
            (std::vector<std::string>{"files.search", "files.read"}));
  // The limit cuts the ranked list from its low end: 1 keeps the best action and 0 gives an empty
  // list, not an unlimited one.
  EXPECT_EQ(choose_preload_actions(offered_descriptors(adapters), "search the files", 1),
            (std::vector<std::string>{"files.search"}));
  EXPECT_TRUE(choose_preload_actions(offered_descriptors(adapters), "search the files", 0).empty());
}

TEST_F(TurnCapabilityPreloadFixture, ExtensionMatchesSummaryWord) {
  // As a plain word, "xlsx" adds only 1 through a summary, as the "read xlsx" case further down
  // counts it, and a total of 1 is dropped. Being chosen here with no other matching word shows
  // that a file extension in the text weighs more.
  EXPECT_EQ(choose_preload_actions(offered_descriptors(adapters), "open budget.xlsx", 2),
            (std::vector<std::string>{"sheet.read"}));
}

// The words of actions' names and summaries are kept between turns: an
// action whose summary changed is scored by its new words at once.
TEST(TurnCapabilityPreload, AChangedSummaryIsScoredByItsNewWords) {
  auto sheet = std::make_shared<TestAdapter>("sheet", std::vector{action("sheet.draw", "draw a chart of the cells")});
  // The list shares the adapter with the sheet pointer, so the later set_descriptors call is seen
  // through it without building new adapters.
  const Adapters adapters{sheet};
  EXPECT_EQ(choose_preload_actions(offered_descriptors(adapters), "a chart of cells", 2),
            (std::vector<std::string>{"sheet.draw"}));
  // Adapter and action name stay the same and only the summary changes, so words kept by name
  // alone would go stale. Both directions are checked: the old words must stop matching and the
  // new ones must start.
  sheet->set_descriptors({action("sheet.draw", "plot numbers")});
  EXPECT_TRUE(choose_preload_actions(offered_descriptors(adapters), "a chart of cells", 2).empty());
  EXPECT_EQ(choose_preload_actions(offered_descriptors(adapters), "plot numbers", 2),
            (std::vector<std::string>{"sheet.draw"}));
}

// A turn and the measure of the next request ask with the same offered list
// (the join kept while no adapter's list changed), and what they get is kept
// for it: another text, limit or summary must still give its own answer.
TEST(TurnCapabilityKept, AnotherTextLimitOrSummaryOverTheSameListIsAnsweredAnew) {
  const DescriptorList offered = share_descriptors(
      {action("files.read", "read a project file"), action("files.search", "search files by content"),
       action("sheet.read", "read a spreadsheet (xlsx)")});
  const DescriptorList held = offered;  // as the kept join is held
  // The first and fourth rows are the same question with other limits and texts asked in between,
  // so an answer kept for the latest question must not be handed to an earlier one. The last row
  // repeats the limit of the fourth with another text and must come back empty.
  const struct {
    std::string_view text;
    std::uint64_t limit;
    std::vector<std::string> chosen;
  } cases[] = {
      {"search the files", 2, {"files.search", "files.read"}},
      {"search the files", 1, {"files.search"}},
      {"open budget.xlsx", 2, {"sheet.read"}},
      {"search the files", 2, {"files.search", "files.read"}},
      {"nothing matches here", 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_preload_actions(offered, c.text, c.limit), c.chosen) << c.text;

  // The adapter offers no actions of its own: the rows come from the offered list, and the
  // adapters add only the summary. That is why sheet, which has no adapter here, still gets a row.
  const auto adapters_saying = [](std::optional<std::string> summary) {
    return Adapters{std::make_shared<SummaryAdapter>("files", std::vector<ActionDescriptor>{}, std::move(summary))};
  };
  const std::string head = "Tools (use load_action(name) to get an action's schema before calling it):\n";
  EXPECT_EQ(render_capability_index(adapters_saying("project files"), offered),
            head + "- files [read-only]: files.read, files.search (project files)\n- sheet [read-only]: sheet.read\n");
  EXPECT_EQ(render_capability_index(adapters_saying("shared files"), offered),
            head + "- files [read-only]: files.read, files.search (shared files)\n- sheet [read-only]: sheet.read\n");
  // Taking the summary away must also remove the parentheses that the two calls before it
  // rendered.
  EXPECT_EQ(render_capability_index(adapters_saying(std::nullopt), offered),
            head + "- files [read-only]: files.read, files.search\n- sheet [read-only]: sheet.read\n");
}

TEST(TurnCapabilityPreload, LowerScoresTakenOneBelowTopOrInAFavouredNamespace) {
  // The limits 3 and 5 are above the number of actions returned, 2 and 3, so it is the score rules
  // that shorten these lists and not the limit.
  Adapters adapters{
      std::make_shared<TestAdapter>(
          "files", std::vector{action("files.read", "read a file"), action("files.list", "list entries")}),
      std::make_shared<TestAdapter>("web", std::vector{action("web.read", "read a page")}),
      std::make_shared<TestAdapter>("sheet", std::vector{action("sheet.read", "read a spreadsheet (xlsx)")}),
  };
  // files.read 4; files.list, sheet.read and web.read 2: only the favoured files namespace goes below 3.
  EXPECT_EQ(choose_preload_actions(offered_descriptors(adapters), "files read", 3),
            (std::vector<std::string>{"files.read", "files.list"}));
  // sheet.read 3 (name, summary word); files.read and web.read 2, one point below: taken in name order.
  EXPECT_EQ(choose_preload_actions(offered_descriptors(adapters), "read xlsx", 5),
            (std::vector<std::string>{"sheet.read", "files.read", "web.read"}));
}

TEST(TurnCapabilityIndex, ScoresPrefixMatchesAndLongSummaryWords) {
  // Words are handed straight to the scorer here, which skips the splitting and stop words of the
  // preload tests. Each result pairs a score with a name, and an action that matches nothing, such
  // as mail.send in the first call, is left out instead of being listed with 0.
  const std::vector<ActionDescriptor> d{action("docs.summarise", "summarise documents"),
                                        action("mail.send", "sends messages")};
  // "summarise" is in the name (2); "document" begins the summary's "documents", both long (2).
  EXPECT_EQ(score_actions_for_text(d, {"document", "summarise"}, {}),
            (std::vector<ScoredAction>{{4, "docs.summarise"}}));
  // "mess" (4 bytes) begins the summary's "messages", a short word: 1, below 2, dropped.
  EXPECT_TRUE(score_actions_for_text(d, {"mess"}, {}).empty());
}

TEST(TurnCapabilityIndex, ReadyToCallListsFoundNames) {
  Adapters adapters{std::make_shared<TestAdapter>("files", std::vector{action("files.read", "read a file")})};
  // A name missing from the offered list is skipped silently. If that leaves no names, the heading
  // still comes back alone, without a line end; no text at all is returned only for a false flag
  // or an empty list of names.
  EXPECT_EQ(render_ready_to_call(true, *offered_descriptors(adapters), {"files.read", "gone.action"}),
            "Already loaded; call these directly, without load_action:\n- files.read: read a file");
  EXPECT_EQ(render_ready_to_call(true, *offered_descriptors(adapters), {"gone.action"}),
            "Already loaded; call these directly, without load_action:");
  EXPECT_EQ(render_ready_to_call(false, *offered_descriptors(adapters), {"files.read"}), std::nullopt);
  EXPECT_EQ(render_ready_to_call(true, *offered_descriptors(adapters), {}), std::nullopt);
}

TEST(TurnCapabilityIndex, ToolDefOfAnAction) {
  ActionDescriptor d = action("files.write", "write a file", RiskTier::mutate);
  d.input_schema = Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  // The description carries the same risk label as the index, and the schema must arrive
  // unchanged.
  const model::ToolDef def = action_tool_def(d);
  EXPECT_EQ(def.name, "files.write");
  EXPECT_EQ(def.description, "[changes-state] write a file");
  EXPECT_EQ(def.parameters, d.input_schema);
  // Only the first dot splits, so later dots stay in the second part; a name without a dot leaves
  // that part empty.
  EXPECT_EQ(split_action_name("files.write.more"), (std::pair<std::string, std::string>{"files", "write.more"}));
  EXPECT_EQ(split_action_name("plain"), (std::pair<std::string, std::string>{"plain", ""}));
}

TEST(TurnAbilitiesLine, WhatTheVisibleActionsAllow) {
  ActionDescriptor shot = action("computer.see", "look at the screen", RiskTier::observe);
  // Same name and risk as the process action in the full set; only stays_in_plan differs, so the
  // third case isolates that flag.
  ActionDescriptor kept_shell = action("process.start", "run a program", RiskTier::mutate);
  kept_shell.stays_in_plan = true;
  const Adapters full{
      std::make_shared<TestAdapter>("process", std::vector{action("process.start", "run a program", RiskTier::mutate)}),
      std::make_shared<TestAdapter>("browser", std::vector{action("browser.open", "open a page")}),
      std::make_shared<TestAdapter>("computer", std::vector{shot})};
  // Near misses: process.starts and browser.opener must not pass for process.start and
  // browser.open, since those names are compared whole. The computer entry goes by namespace
  // instead, so even the bare "computer." turns it on.
  const Adapters longer_names{
      std::make_shared<TestAdapter>("process", std::vector{action("process.starts", "run")}),
      std::make_shared<TestAdapter>("browser", std::vector{action("browser.opener", "open")}),
      std::make_shared<TestAdapter>("computer", std::vector{action("computer.", "bare")})};
  const Adapters staying{std::make_shared<TestAdapter>("process", std::vector{kept_shell})};
  const Adapters none;
  struct Case {
    std::string_view label;
    // Held by reference, so the adapter sets must be declared before the cases and outlive them.
    const Adapters& adapters;
    bool changes_allowed;
    bool pictures;
    std::string_view line;
  };
  // With changes not allowed, a mutate action counts only if it stays in plan, while the read-tier
  // browser.open is unaffected. The pictures column follows its flag in each row, whatever the
  // adapters offer.
  const std::vector<Case> cases{
      {"everything", full, true, true, "terminal: yes. local pages: yes. pictures: yes. Computer: on."},
      {"plan mode hides the terminal", full, false, true,
       "terminal: no. local pages: yes. pictures: yes. Computer: on."},
      {"a terminal that stays in plan", staying, false, false,
       "terminal: yes. local pages: no. pictures: no. Computer: off."},
      {"longer names do not count", longer_names, true, false,
       "terminal: no. local pages: no. pictures: no. Computer: on."},
      {"no tool sources", none, true, false, "terminal: no. local pages: no. pictures: no. Computer: off."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(abilities_summary_line(*offered_descriptors(c.adapters), c.changes_allowed, c.pictures), c.line)
        << c.label;
  }
}

}  // namespace
}  // namespace qiv::runtime::harness
