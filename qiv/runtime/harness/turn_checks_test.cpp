/*
 * Pins the checks a reply's text goes through: how it is cut into units, whether it announces
 * work, is one short line, writes a tool call as text or repeats written files, and which files it
 * claims without a write. Most tests run a table through one function and stream the row's text or
 * label, so a failing row names itself. The claim tests first work on text alone; the on-disk
 * tests then add real files and compare their write times with a given start. The last tests fix
 * the wording and the sizes of the texts sent back to the model.
 */
#include "qiv/runtime/harness/turn_checks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime::harness {
namespace {

TEST(TurnReplyChecks, ClaimUnitsCutSentencesAndJoinListItemsToTheirLeadIn) {
  EXPECT_EQ(claim_units("Done. I saved it!  Next?\n\nFiles written:\n- a.md\n 2. b.md\nAfter."),
            (std::vector<std::string>{"Done.", " I saved it!", "  Next?", "Files written:", "Files written: - a.md",
                                      "Files written: 2. b.md", "After."}));
  // A list item without a lead-in is an ordinary line.
  EXPECT_EQ(claim_units("- one. two"), (std::vector<std::string>{"- one.", " two"}));
}

TEST(TurnReplyChecks, AnnouncesWork) {
  struct Case {
    std::string_view text;
    bool announces;
  };
  // A condition such as "if you want" or "once you confirm" in the announcing unit cancels it,
  // while a question in a neighbouring unit does not. The straight and the curly apostrophe have
  // to give the same result.
  const Case cases[] = {
      {"I'll now run the tests.", true},
      {"I\u2019ll now run the tests.", true},
      {"I'll now run the tests if you want.", false},
      {"Shall I? I am going to check.", true},
      {"I am going to check. Is that ok?", true},  // the announcing unit is among the last three
      {"I will run it. a. b. c.", false},          // pushed out of the last three
      {"I will run it once you confirm.", false},
      {"All done.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(announces_work(c.text), c.announces) << c.text;
}

TEST(TurnReplyChecks, OneShortLine) {
  struct Case {
    std::string text;
    bool short_line;
  };
  // Outer blank lines and spaces do not count against the line, but an inner line break does. The
  // limit includes 240 itself. A question, with the ASCII or the full-width mark, and a line
  // citing evidence are left out however short they are.
  const Case cases[] = {
      {"Done.", true},
      {"\n  Done.  \n\n", true},
      {"Done.\nReally.", false},
      {"Should I go on?", false},
      {"続けますか\uFF1F", false},
      {"See [inv:1234abcd].", false},
      {std::string(240, 'x'), true},
      {std::string(241, 'x'), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_one_short_line(c.text), c.short_line) << c.text;
}

TEST(TurnReplyChecks, ToolCallWrittenAsText) {
  // Only this one tool is on offer, so each match below rests on its name, either dotted or with
  // the dot written as two underscores.
  const std::vector<model::ToolDef> tools{{"files.read", "", Json::object()}};
  struct Case {
    std::string_view text;
    bool written;
  };
  // The parenthesis must follow the name directly, must close, and must hold a JSON object or
  // nothing but blanks. A name that is the tail of a longer one, as in "myfiles.read" or
  // "x.files.read", does not match.
  const Case cases[] = {
      {"files.read({\"path\": \"a\"})", true},
      {"call files__read(  ) now", true},
      {"files.read ({})", false},
      {"myfiles.read({})", false},
      {"x.files.read({})", false},
      {"files.read(path)", false},
      {"files.read(", false},
      {"(files.read())", true},
  };
  for (const Case& c : cases) EXPECT_EQ(writes_tool_call_as_text(c.text, tools), c.written) << c.text;
}

TEST(TurnReplyChecks, SimilarTexts) {
  // Word order and punctuation do not matter: the two texts share five of six distinct words. The
  // next pair shares only "alpha" out of seven.
  EXPECT_TRUE(texts_similar("The report lists three totals", "three totals: the report lists them"));
  EXPECT_FALSE(texts_similar("alpha beta gamma delta", "alpha epsilon zeta eta"));
  EXPECT_FALSE(texts_similar("a b", "a b"));  // no word of 3 characters
}

TEST(TurnReplyChecks, RestatementNeedsALongAnswerBesideReadsOfWrittenPaths) {
  // Three lines and 605 characters. The rows "two lines" (702 characters) and "short" (three
  // lines, 5 characters) each miss one of the two conditions, so neither length nor line count is
  // enough alone.
  const std::string long_text = std::string(300, 'a') + "\n" + std::string(300, 'b') + "\nend";
  // One path has a leading "./" and the other a backslash, so the rows match only if both sides
  // are brought to one form before comparing.
  const std::vector<std::string> written{"./out/report.md", "notes\\a.txt"};
  // Stands in for the action lookup. A name it does not know, such as "x.y", comes back without a
  // descriptor and not as a meta-tool, which must not count as a read.
  ActionInfo info = [](std::string_view name) {
    CheckedAction a;
    a.meta_tool = name == "get_evidence";
    if (name == "files.read") a.descriptor = ActionDescriptor::make("files.read", "", RiskTier::read);
    if (name == "files.write") a.descriptor = ActionDescriptor::make("files.write", "", RiskTier::mutate);
    return a;
  };
  auto call = [](std::string name, Json args) { return model::ToolCall{"c", std::move(name), std::move(args)}; };
  struct Case {
    std::string_view label;
    std::string text;
    std::vector<model::ToolCall> calls;
    bool restated;
  };
  // The false rows mostly differ from the first in one respect. A folder covers the files below
  // it, but "ou" is only a text prefix of "out/report.md", and "." is not accepted as a folder
  // that covers everything.
  const std::vector<Case> cases{
      {"file", long_text, {call("files.read", {{"path", "out/report.md"}})}, true},
      {"folder", long_text, {call("files.read", {{"path", "out/"}})}, true},
      {"backslash", long_text, {call("files.read", {{"path", " ./notes/a.txt "}})}, true},
      {"other path", long_text, {call("files.read", {{"path", "out/other.md"}})}, false},
      {"prefix not a folder", long_text, {call("files.read", {{"path", "ou"}})}, false},
      {"dot", long_text, {call("files.read", {{"path", "."}})}, false},
      {"change", long_text, {call("files.write", {{"path", "out/report.md"}})}, false},
      {"meta tool", long_text, {call("get_evidence", {{"path", "out/report.md"}})}, false},
      {"unknown", long_text, {call("x.y", {{"path", "out/report.md"}})}, false},
      {"path not text", long_text, {call("files.read", {{"path", 3}})}, false},
      {"two lines", std::string(700, 'a') + "\nb", {call("files.read", {{"path", "out/report.md"}})}, false},
      {"short", "a\nb\nc", {call("files.read", {{"path", "out/report.md"}})}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(restates_answer(c.text, c.calls, written, info), c.restated) << c.label;
  // The same call as in the first row, with no written paths: there is nothing the answer could be
  // repeating.
  EXPECT_FALSE(restates_answer(long_text, {call("files.read", {{"path", "out/report.md"}})}, {}, info));
}

class TurnUnwrittenNames : public ::testing::Test {
 protected:
  // Passing no folder keeps the disk out of it, so the text and the list of written paths alone
  // decide the result.
  std::vector<std::string> names(std::string_view text, const std::vector<std::string>& written = {}) {
    return unwritten_names(text, written, std::nullopt, std::filesystem::file_time_type::min());
  }
};

TEST_F(TurnUnwrittenNames, TakesNamesOfClaimedWrites) {
  struct Case {
    std::string_view text;
    std::vector<std::string> names;
  };
  // The expected names keep the order of first mention and appear once, as with a.csv. Left out
  // are negated or pending writes, sources after "using" or "from", hosts, mail addresses, links,
  // and tokens like ".md" or "v1.2". List items take their claim from the lead-in "Written:", and
  // underscores are removed around a name but not within it.
  const std::vector<Case> cases{
      {"I saved the report to out/summary.md.", {"out/summary.md"}},
      {"Created `a.csv` and `b.json`; wrote a.csv again.", {"a.csv", "b.json"}},
      {"summary.md was not saved.", {}},
      {"summary.md has to be saved.", {}},
      {"I didn't save it, so nothing was written to x.md.", {}},
      {"I saved it using config.json.", {}},
      {"Generated from data.csv: chart.png.", {"chart.png"}},
      {"I saved it to example.com and www.site.org, mailed bob@x.md.", {}},
      {"Wrote https://x.io/a.md.", {}},
      {"Stored it in .md and in v1.2.", {}},
      {"I read report.md.", {}},
      {"Written:\n- one.txt\n- two.txt", {"one.txt", "two.txt"}},
      {"I saved notes_final.md", {"notes_final.md"}},
      {"I saved _report.md_ and __draft.md__.", {"report.md", "draft.md"}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(c.text), c.names) << c.text;
}

TEST_F(TurnUnwrittenNames, NamesACallWroteAreNotReported) {
  // The folder may differ: docs/summary.md passes because a call wrote out/summary.md, while no
  // written path ends in other.md.
  EXPECT_EQ(names("I saved docs/summary.md and docs/other.md.", {"out/summary.md"}),
            (std::vector<std::string>{"docs/other.md"}));
  // A name with an inner underscore is matched whole, never by its tail.
  EXPECT_TRUE(names("I saved notes_final.md", {"notes_final.md"}).empty());
  // The emphasis marks have to go before the comparison, otherwise "_report.md_" would not equal
  // the written file's name.
  EXPECT_TRUE(names("I saved _report.md_.", {"out/report.md"}).empty());
}

TEST(TurnUnwrittenNamesOnDisk, FilesChangedSinceTheTurnBeganCountAsWritten) {
  qiv::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "out");
  std::ofstream(dir.path() / "out" / "fresh.md") << "x";
  std::ofstream(dir.path() / "old.md") << "x";
  // The reference time is read from the file itself, so the test does not depend on the system
  // clock agreeing with the file system's.
  const auto now = std::filesystem::last_write_time(dir.path() / "out" / "fresh.md");
  std::filesystem::last_write_time(dir.path() / "old.md", now - std::chrono::hours(1));
  const std::string text = "I saved out/fresh.md, old.md and missing.md.";
  // With the start one minute before fresh.md, that file counts as written. old.md exists but is
  // an hour older, so being on disk is not enough.
  EXPECT_EQ(unwritten_names(text, {}, dir.path(), now - std::chrono::minutes(1)),
            (std::vector<std::string>{"old.md", "missing.md"}));
}

TEST(TurnUnwrittenNamesOnDisk, NamesOutsideTheFolderAreNeverLookedUp) {
  qiv::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "project");
  std::ofstream(dir.path() / "secret.md") << "x";
  // An hour before the file's write time, so its age would pass and only its place outside the
  // project folder can cause the report.
  const auto since = std::filesystem::last_write_time(dir.path() / "secret.md") - std::chrono::hours(1);
  const std::string absolute = (dir.path() / "secret.md").string();
  const std::string text = "I saved ../secret.md and " + absolute + ".";
  // Both exist and are fresh, but lie outside the project's folder: still reported.
  EXPECT_EQ(unwritten_names(text, {}, dir.path() / "project", since),
            (std::vector<std::string>{"../secret.md", absolute}));
}

TEST(TurnReplyChecks, FilesClaimReask) {
  // With one name the text says "it", and an empty list of writes turns into "no files".
  EXPECT_EQ(files_claim_reask({"out/summary.md"}, {}),
            "Your answer says out/summary.md was saved, but no tool call in this turn wrote it. This turn wrote no "
            "files. Save it now with a tool, or reply with an answer that names only the files that were written.");
  // Only neighbouring repeats are folded: x, x, y, x is listed as x, y, x.
  EXPECT_EQ(files_claim_reask({"a.md", "b.md"}, {"x.md", "x.md", "y.md", "x.md"}),
            "Your answer says a.md, b.md was saved, but no tool call in this turn wrote them. This turn wrote: x.md, "
            "y.md, x.md. Save them now with a tool, or reply with an answer that names only the files that were "
            "written.");
}

TEST(TurnReplyChecks, ReaskTextsHaveTheirLengths) {
  // Sizes are in bytes, so any change of wording that alters the length has to change the number
  // here too.
  EXPECT_EQ(kToolCallAsTextReask.size(), 143U);
  EXPECT_EQ(kAnnouncesWorkReask.size(), 222U);
  EXPECT_EQ(kOneShortLineReask.size(), 175U);
  EXPECT_EQ(kUncheckedChangeReask.size(), 256U);
}

}  // namespace
}  // namespace qiv::runtime::harness
