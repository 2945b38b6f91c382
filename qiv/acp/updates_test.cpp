/*
 * Drives the folding of agent updates, the shell quoting, the path check and the approval
 * descriptions with small JSON messages and real temporary folders. The Updates fixture feeds
 * messages one after another into a single state and collects the emitted events, so within a test
 * the order of the calls matters: text, cost and announced tool calls carry over. The Describe
 * fixture turns one tool call at a time into an approval request, judged against a project folder
 * on disk. The expected strings pin exact wording and spacing, so a change to a preview, class or
 * summary shows up here.
 */
#include "qiv/acp/updates.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::acp {
namespace {

using qiv::testing::TempDir;

// The result is dereferenced unchecked, so the text must be valid JSON.
Json parsed(std::string_view text) { return *parse_json(text); }

struct Updates : ::testing::Test {
  TempDir dir;
  AcpUpdateState state{dir.path(), "Codex", false};
  std::vector<runtime::HarnessEvent> events;
  // Keeps a copy of each event, so tests can inspect them after the call that emitted them has
  // returned.
  EventSink sink = [this](const runtime::HarnessEvent& e) { events.push_back(e); };
  void apply(std::string_view update) { acp_session_update_apply(state, parsed(update), sink); }
};

TEST_F(Updates, GatherTextAndKeepOnlyWhatCameAfterTheLastToolCall) {
  // A chunk whose content is not text adds nothing to the answer.
  apply(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})");
  EXPECT_EQ(state.text, "");
  apply(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" first "}})");
  apply(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run tests","kind":"execute"})");
  // The tool call has just emptied final_text, so the answer falls back to the whole text: " first
  // " trimmed is "first".
  EXPECT_EQ(state.answer(), "first");
  apply(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"second\n"}})");
  EXPECT_EQ(state.text, " first second\n");
  EXPECT_EQ(state.final_text, "second\n");
  EXPECT_EQ(state.answer(), "second");
  // A sessionUpdate that is not a string, or names a kind not handled, is passed over; the one
  // event counted below is the tool call's.
  apply(R"({"sessionUpdate":7})");
  apply(R"({"sessionUpdate":"plan","entries":[]})");
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Updates, CostIsMillionthsRoundedAndReplaced) {
  struct Case {
    std::string_view amount;
    std::uint64_t micro;
  };
  // 0.0123 times a million is 12300. A negative amount is held at 0, half a millionth rounds up to
  // 1, and 1e30 stops at the largest 64-bit value instead of wrapping.
  const Case cases[] = {{"0.0123", 12'300}, {"-1", 0}, {"2", 2'000'000}, {"0.0000005", 1}, {"1e30", UINT64_MAX}};
  for (const auto& c : cases) {
    // The amount is spliced in as raw text so that the JSON parser reads the number just as an
    // agent would write it.
    apply(std::string(R"({"sessionUpdate":"usage_update","cost":{"amount":)") + std::string(c.amount) +
          R"(,"currency":"USD"}})");
    EXPECT_EQ(state.cost_micro_usd, c.micro) << c.amount;
  }
  // An amount sent as a string is ignored and the earlier cost stays. The value expected here is
  // the one left by the last case above, so that case must stay last.
  apply(R"({"sessionUpdate":"usage_update","cost":{"amount":"3"}})");
  EXPECT_EQ(state.cost_micro_usd, UINT64_MAX);
}

TEST_F(Updates, ToolCallsBecomeToolEventsAndOnlyTheirEndsBecomeResults) {
  apply(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Edit a.txt"})");
  // Neither a status short of an end nor an end for an id that was never announced emits an event.
  apply(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress"})");
  apply(R"({"sessionUpdate":"tool_call_update","toolCallId":"never","status":"completed"})");
  apply(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed","title":"Edit b.txt"})");
  // A second end for the same id still gives a result, so the call must stay known after its first
  // end.
  apply(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})");
  // Stops the test on a wrong count, since the lines below index up to events[2].
  ASSERT_EQ(events.size(), 3u);
  const auto& call = std::get<runtime::event::ToolCall>(events[0]);
  EXPECT_EQ(call.id, "t1");
  EXPECT_EQ(call.action, "program.other");
  EXPECT_EQ(print_json(call.input), R"({"title":"Edit a.txt"})");
  const auto& failed = std::get<runtime::event::ToolResult>(events[1]);
  EXPECT_FALSE(failed.ok);
  // The title sent with the end replaces the announced one, while the ToolCall event keeps "Edit
  // a.txt".
  EXPECT_EQ(failed.summary, "Edit b.txt");
  EXPECT_EQ(failed.error, "Edit b.txt");
  EXPECT_EQ(failed.action, "program.other");
  const auto& done = std::get<runtime::event::ToolResult>(events[2]);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.error, std::nullopt);
}

TEST(ShellQuote, QuotesOnlyWhatAShellWouldRead) {
  // A single quote cannot be escaped inside single quotes: the quoting is closed, \' is added, and
  // it is opened again.
  EXPECT_EQ(shell_quote_args({"git", "commit", "-m", "it's done"}), R"(git commit -m 'it'\''s done')");
  // An empty word needs its quotes, or the shell would drop the argument.
  EXPECT_EQ(shell_quote_args({"", "a_b@c%d+e=f:g,h./-"}), "'' a_b@c%d+e=f:g,h./-");
  EXPECT_EQ(shell_quote_args({"$HOME"}), "'$HOME'");
}

TEST(ProjectRelativePath, TakesOnlyWhatLiesBelowTheFolder) {
  TempDir dir;
  const auto folder = dir / "project";
  dir.write("project/src/a.txt", "a");
  dir.write("outside.txt", "o");
  // The link's own path lies in the folder but its target does not, so comparing the path text
  // alone would let it through.
  std::filesystem::create_symlink(dir / "outside.txt", folder / "link.txt");
  struct Case {
    std::string path;
    std::optional<std::string> relative;
  };
  // Relative paths start from the folder. "src/../../outside.txt" goes down into src, back to the
  // folder and then one above it, so it counts as outside despite its beginning.
  const Case cases[] = {
      {"src/a.txt", "src/a.txt"},
      {(folder / "src/a.txt").string(), "src/a.txt"},
      {"src/new/b.txt", "src/new/b.txt"},  // not written yet: through its existing parent
      {"../outside.txt", std::nullopt},
      {"src/../../outside.txt", std::nullopt},
      {"link.txt", std::nullopt},
      {folder.string(), std::nullopt},
      {".", std::nullopt},
      {(dir / "outside.txt").string(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(project_relative_path(c.path, folder), c.relative) << c.path;
}

struct Describe : ::testing::Test {
  TempDir dir;
  // Must stay declared after dir, because its initializer uses it.
  std::filesystem::path folder = dir / "project";
  void SetUp() override { dir.write("project/sub/Makefile", "all:\n"); }
  runtime::ApprovalRequest describe(const Json& call) { return acp_tool_call_describe(call, folder, "Codex"); }
};

TEST_F(Describe, CommandsAreShownAsTheShellRunsThemInTheRunsFolder) {
  struct Case {
    Json command;
    std::string shown;
  };
  // A shell given -c or -lc is unwrapped to its script, and a leading cd that lands in the run's
  // folder is dropped. Any other cd stays visible, since it changes where the command runs; so
  // does one whose quoting cannot be read.
  const Case cases[] = {
      {Json::array({"bash", "-lc", "cd " + folder.string() + " && npm test"}), "npm test"},
      {Json::array({"/bin/zsh", "-c", "ls"}), "ls"},
      {Json::array({"git", "commit", "-m", "it's done"}), R"(git commit -m 'it'\''s done')"},
      {Json("cd '" + folder.string() + "' && make"), "make"},
      {Json("cd . &&  make "), "make"},
      // A subfolder stays, by full path or by a word taken in the run's folder.
      {Json("cd " + (folder / "sub").string() + " && make"), "cd " + (folder / "sub").string() + " && make"},
      {Json("cd sub && make"), "cd sub && make"},
      {Json("cd missing && make"), "cd missing && make"},
      {Json("cd \"unclosed && make"), "cd \"unclosed && make"},
      {Json::array({"sh", "-c", "true", 5}), "true"},  // only the texts count
      {Json::array({"bash", "-x", "true"}), "bash -x true"},
  };
  for (const auto& c : cases) {
    auto request = describe(Json{{"kind", "execute"}, {"title", "Run"}, {"rawInput", {{"command", c.command}}}});
    EXPECT_EQ(request.action, "program.run");
    EXPECT_EQ(print_json(request.input), print_json(Json{{"command", c.shown}, {"folder", "."}}));
    EXPECT_EQ(request.class_, "program.run:" + c.shown + "@.");
    EXPECT_EQ(request.preview, "Run " + c.shown);
    EXPECT_EQ(request.summary, "Codex runs it");
    EXPECT_FALSE(request.ask_each_time);
    EXPECT_EQ(request.risk, RiskTier::mutate);
  }
  // The agent's shell runs in the run's folder, not in ours: from the
  // folder above it, "project" would name the run's folder.
  const auto here = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is put back right after the one call
  // that needs it changed.
  std::filesystem::current_path(dir.path());
  auto request = describe(Json{{"kind", "execute"}, {"rawInput", {{"command", "cd project && make"}}}});
  std::filesystem::current_path(here);
  EXPECT_EQ(request.input["command"], "cd project && make");
  EXPECT_EQ(request.class_, "program.run:cd project && make@.");
  // No command, or only blanks: anything else.
  auto none = describe(Json{{"kind", "execute"}, {"rawInput", {{"command", "  "}}}});
  EXPECT_EQ(none.action, "program.other");
  EXPECT_TRUE(none.ask_each_time);
  EXPECT_EQ(none.class_, "program.other");
  EXPECT_EQ(none.preview, "something");
  EXPECT_EQ(none.summary, "Codex asks for this");
}

TEST_F(Describe, ChangesNameTheirPathsAndAskEachTimeWhenOneLiesOutside) {
  // Paths come from both rawInput and locations. "a.txt" and "sub/Makefile" each occur twice but
  // are listed once, and the path that is a number is skipped. "a.txt" does not exist yet and
  // still counts as inside.
  auto inside = describe(parsed(R"({"kind":"edit","title":"Edit","locations":[{"path":"sub/Makefile"},)"
                                R"({"path":"sub/Makefile"},{"path":7},{"path":"a.txt"}],"rawInput":{"file_path":"a.txt"}})"));
  EXPECT_EQ(inside.action, "program.change");
  EXPECT_EQ(print_json(inside.input), R"({"paths":["a.txt","sub/Makefile"]})");
  EXPECT_EQ(inside.class_, "program.change:a.txt sub/Makefile");
  EXPECT_EQ(inside.preview, "Change a.txt, sub/Makefile");
  EXPECT_EQ(inside.summary, "Codex changes it");
  EXPECT_FALSE(inside.ask_each_time);

  // One path outside leaves the class bare, with no paths in it, and forces a question each time.
  // The path is shown in full, as there is no relative form for it.
  auto outside = describe(Json{{"kind", "move"}, {"locations", {{{"path", "/etc/passwd"}}}}});
  EXPECT_EQ(print_json(outside.input), R"({"paths":["/etc/passwd"]})");
  EXPECT_EQ(outside.class_, "program.change");
  EXPECT_TRUE(outside.ask_each_time);
  EXPECT_EQ(outside.summary, "Codex moves it");

  // With neither locations nor rawInput, the path is taken from the tool input under "_meta".
  auto grok = describe(parsed(R"({"kind":"delete","_meta":{"x.ai/tool":{"input":{"path":"sub/Makefile"}}}})"));
  EXPECT_EQ(grok.preview, "Remove sub/Makefile");
  EXPECT_EQ(grok.summary, "Codex removes it");

  auto no_paths = describe(Json{{"kind", "edit"}, {"title", ""}});
  EXPECT_EQ(no_paths.action, "program.other");
  // An empty title is kept as it is; "something" stands in when the title is missing, as in the
  // blank command above.
  EXPECT_EQ(no_paths.preview, "");
}

TEST_F(Describe, DiffsShowTwelveChangedLinesAndCountTheRest) {
  std::string old_text = "same\n";
  std::string new_text = "same\n";
  for (int i = 0; i < 10; ++i) {
    old_text += "old " + std::to_string(i) + "\n";
    new_text += "new " + std::to_string(i) + "\n";
  }
  old_text += "end\n";
  new_text += "end\n";
  auto request = describe(Json{{"kind", "edit"},
                               {"locations", {{{"path", "a.txt"}}}},
                               {"content", {{{"type", "diff"}, {"oldText", old_text}, {"newText", new_text}}}}});
  std::string expected = "Change a.txt";
  // The shared first and last lines are left out, leaving ten removed and ten added. Removals come
  // first, so the twelve shown are all ten of them and two additions, and 20 - 12 = 8 remain.
  for (int i = 0; i < 10; ++i) expected += "\n  - old " + std::to_string(i);
  expected += "\n  + new 0\n  + new 1\n  (8 more lines)";
  EXPECT_EQ(request.preview, expected);

  auto added = describe(Json{{"kind", "edit"},
                             {"locations", {{{"path", "a.txt"}}}},
                             {"content", {{{"type", "diff"}, {"oldText", nullptr}, {"newText", "x\r\ny"}}}}});
  // A null oldText means no old lines, so everything is an addition. Lines split at "\n" alone,
  // which leaves the "\r" on the first.
  EXPECT_EQ(added.preview, "Change a.txt\n  + x\r\n  + y");
  // Lines common to both ends are never counted twice.
  auto repeated = describe(Json{{"kind", "edit"},
                                {"locations", {{{"path", "a.txt"}}}},
                                {"content", {{{"type", "diff"}, {"oldText", "a\na\n"}, {"newText", "a\n"}}}}});
  // Old "a a" against new "a": the first line matches from the start, which uses up the only new
  // line. Matching it again from the end would hide the removed "a".
  EXPECT_EQ(repeated.preview, "Change a.txt\n  - a");
}

}  // namespace
}  // namespace qiv::acp
