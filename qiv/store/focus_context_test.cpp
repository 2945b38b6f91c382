/*
 * Checks how a focus context is built from a store on disk and how it is rendered as text. The
 * fixture opens a store in a temporary folder; calls go in through the store's own functions,
 * while evidence cards are written as raw SQL through a second connection. Build tests then
 * compare whole evidence rows or errors, and the render tests without stored data fill a
 * FocusContext by hand. Expected texts are spelled out in full, so a change to the block's wording
 * has to be made here as well.
 */
#include "qiv/store/focus_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using qiv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RawDb;

// Two literals but one line of output, ended by the single line feed. A block that holds nothing
// but a session still starts with it.
constexpr const char* kHeader =
    "The user is working in a live workspace. Resolve on-screen references (\"this\", \"here\", \"it\") against what "
    "they are looking at:\n";

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. The cards are
// inserted as statement text without bound parameters, so an undoubled quote in an id or in the
// JSON would end the literal early.
std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The title stays empty, so the rendered line names only the kind and the id: "viewing a sheet
// surface [artifact art]".
Focus on_artifact(const std::string& artifact) {
  Focus focus;
  focus.surface = SurfaceRef{.kind_tag = "sheet", .title = "", .artifact = artifact, .path = {}, .locator = {}};
  return focus;
}

class FocusContextTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests use store_ without
  // checking it for null.
  void SetUp() override {
    auto opened = store_open(tmp_ / "root");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  // A call of the project touching the given artifacts, and its evidence card
  // made `second` seconds into the minute.
  void add_call(const std::string& id, unsigned second, std::vector<std::string> consumed,
                std::vector<std::string> produced, std::vector<std::string> identifiers = {},
                std::string summary = "") {
    Invocation call;
    call.id = id;
    call.action = "sheet.read";
    call.input = Json::object();
    call.consumed = std::move(consumed);
    call.produced = std::move(produced);
    call.created_at = Timestamp::from_civil(2025, 3, 4, 5, 6, second);
    // ASSERT leaves only add_call: the calling test is marked failed but goes on.
    ASSERT_TRUE(store_invocation_put(*store_, "p1", call));

    EvidenceCard card;
    card.invocation = id;
    card.action = "sheet.read";
    card.ok = true;
    // The default summary names the call, so an expected row shows which call it came from even
    // where two shortened ids are equal.
    card.summary = summary.empty() ? "summary of " + id : summary;
    card.identifiers = std::move(identifiers);
    card.created_at = call.created_at;
    std::string json;
    ASSERT_TRUE(card.write_json(json));
    // The created_at column is written by hand and must name the same moment as card.created_at:
    // second 9 needs the padding and gives "2025-03-04T05:06:09Z".
    RawDb(tmp_ / "root/meta.db")
        .exec(
            "INSERT INTO evidence_cards(project_id, invocation_id, action, call_digest, created_at, json) VALUES("
            "'p1', " +
            sql_text(id) + ", 'sheet.read', '', '2025-03-04T05:06:" + (second < 10 ? "0" : "") +
            std::to_string(second) + "Z', " + sql_text(json) + ")");
  }

  // A failed build is recorded and gives an empty list instead of stopping, so a loop over cases
  // still runs the remaining ones.
  std::vector<std::string> rows(const std::optional<Focus>& focus) {
    auto context = focus_context_build(*store_, focus, "p1");
    EXPECT_TRUE(context) << context.error().message;
    return context ? context->evidence : std::vector<std::string>{};
  }

  // Declared before store_ so that it is destroyed after it: the fixture lets go of the store
  // before its folder goes away.
  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(FocusContextTest, ProjectLabel) {
  Project project;
  project.id = "p1";
  project.name = "Budget";
  project.created_at = Timestamp::from_civil(2025, 1, 1);
  struct Case {
    std::string target;
    bool stored;
    std::string label;
  };
  // The order matters because the cases share one store: the project must be absent for the first,
  // and the third puts the same id "p1" again with a target.
  const std::vector<Case> cases = {
      {"", false, ""},
      {"", true, "Budget"},
      {"plan 2026", true, "Budget \u2014 plan 2026"},
  };
  for (const auto& c : cases) {
    project.target = c.target;
    if (c.stored) {
      ASSERT_TRUE(store_project_put(*store_, project));
    }
    auto context = focus_context_build(*store_, std::nullopt, "p1");
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_EQ(context->project_label, c.label);
  }
}

// Calls are added out of time order (seconds 9, 1, 5, 7, 8), so the expected order can only come
// from their times. The call on "art-10" must stay out: artifact ids are compared whole, not by
// their beginning.
TEST_F(FocusContextTest, EvidenceNearTheFocusedArtifact) {
  add_call("inv-consumed-new", 9, {"art-1"}, {});
  add_call("inv-produced-old", 1, {}, {"art-1"});
  add_call("inv-unrelated-cell", 5, {"art-2"}, {}, {"Sheet1!Cell-B7"});
  add_call("inv-unrelated", 7, {"art-2"}, {}, {"total"});
  add_call("inv-other-prefix", 8, {"art-10"}, {});

  Focus with_terms = on_artifact("art-1");
  // "  CELL " is trimmed to "CELL" and found, ignoring case, in "Sheet1!Cell-B7", which brings in
  // the call of second 5 between those of 9 and 1. "B" has one byte, under the minimum of two.
  with_terms.selection = Selection{.text = "ignored", .line = 3, .extra = {{"cell", "  CELL "}, {"col", "B"}}};

  Focus context_artifact_only;  // a selection without a surface artifact
  // This term does occur in an identifier of inv-unrelated-cell, so the empty result shows that
  // terms find nothing without a focused artifact.
  context_artifact_only.selection = Selection{.text = {}, .line = {}, .extra = {{"cell", "cell-b7"}}};

  struct Case {
    const char* name;
    std::optional<Focus> focus;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no focus", std::nullopt, {}},
      {"focus without artifact", context_artifact_only, {}},
      {"artifact only",
       on_artifact("art-1"),
       {"[inv:inv-cons] sheet.read \u2014 summary of inv-consumed-new",
        "[inv:inv-prod] sheet.read \u2014 summary of inv-produced-old"}},
      {"with a selection term",
       with_terms,
       {"[inv:inv-cons] sheet.read \u2014 summary of inv-consumed-new",
        "[inv:inv-unre] sheet.read \u2014 summary of inv-unrelated-cell",
        "[inv:inv-prod] sheet.read \u2014 summary of inv-produced-old"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.focus), c.want) << c.name;
}

// Two limits act in turn. Of ten calls the build keeps the eight newest, call-9 to call-2; the
// block shows six of them, call-9 to call-4, and counts 8 - 6 = 2 more. The two calls the build
// dropped are not in that count.
TEST_F(FocusContextTest, AtMostEightRowsAndTheBlockShowsSix) {
  for (unsigned i = 0; i < 10; ++i) add_call("call-" + std::to_string(i), i, {"art"}, {});
  auto context = focus_context_build(*store_, on_artifact("art"), "p1");
  ASSERT_TRUE(context) << context.error().message;
  ASSERT_EQ(context->evidence.size(), 8u);
  EXPECT_EQ(context->evidence.front(), "[inv:call-9] sheet.read \u2014 summary of call-9");
  EXPECT_EQ(context->evidence.back(), "[inv:call-2] sheet.read \u2014 summary of call-2");

  // The build leaves the session unset, so the test fills it in as a turn would.
  context->session = "chat-42";
  auto block = focus_context_render_clip(*context, kFocusRowsShown);
  ASSERT_TRUE(block);
  std::string want = kHeader;
  want += "- The user is currently viewing a sheet surface [artifact art].\n";
  want += "- The focused artifact id is art \u2014 pass it as the `artifact` argument for a tool call.\n";
  want += "- Active session: chat-42.\n";
  want += "- Evidence already gathered near this focus (retrieve rows with get_evidence):\n";
  for (int i = 9; i >= 4; --i) {
    want += "    [inv:call-" + std::to_string(i) + "] sheet.read \u2014 summary of call-" + std::to_string(i) + "\n";
  }
  want += "    \u2026 (+2 more \u2014 search_evidence to find them)\n";
  EXPECT_EQ(*block, want);
}

TEST_F(FocusContextTest, RenderWithLittleOrNothing) {
  FocusContext empty;
  EXPECT_FALSE(focus_context_render_clip(empty, 6).has_value());

  FocusContext empty_focus;
  // A selection whose only member is null counts as an empty focus, so none is kept and no block
  // is rendered.
  focus_context_with_focus(
      empty_focus, Focus{.surface = {}, .selection = Selection{.text = {}, .line = {}, .extra = {{"k", nullptr}}}});
  EXPECT_FALSE(empty_focus.focus.has_value());
  EXPECT_FALSE(focus_context_render_clip(empty_focus, 6).has_value());

  FocusContext session_only;
  session_only.session = "s1";
  EXPECT_EQ(focus_context_render_clip(session_only, 6),
            std::optional<std::string>(std::string(kHeader) + "- Active session: s1.\n"));

  // The artifact is set on the context itself, without a focus: the block names its id but has no
  // "currently viewing" line. Two rows under a limit of six leave no "more" line either.
  FocusContext rows_fit;
  rows_fit.artifact = "a-1";
  rows_fit.evidence = {"row one", "row two"};
  EXPECT_EQ(focus_context_render_clip(rows_fit, 6),
            std::optional<std::string>(std::string(kHeader) +
                                       "- The focused artifact id is a-1 \u2014 pass it as the `artifact` argument for "
                                       "a tool call.\n"
                                       "- Evidence already gathered near this focus (retrieve rows with "
                                       "get_evidence):\n    row one\n    row two\n"));
}

TEST_F(FocusContextTest, EvidenceRowTakesTheFirstLineOfTheSummary) {
  struct Case {
    std::string invocation;
    std::string summary;
    std::string row;
  };
  const std::string long_line(200, 'x');
  std::string e_acute;
  // Each é takes two bytes, so the 170 copies are 340 bytes and the expected 160 are 320. A cut
  // after 160 bytes would leave only 80 of them.
  for (int i = 0; i < 170; ++i) e_acute += "\xC3\xA9";
  std::string first_160_acute;
  for (int i = 0; i < 160; ++i) first_160_acute += "\xC3\xA9";
  // A carriage return is dropped only as part of a line ending: "found it\r\n" loses it, "no line
  // feed\r" keeps it. Ids shorter than eight characters are shown whole.
  const std::vector<Case> cases = {
      {"0123456789abcdef", "found it\r\nsecond line", "[inv:01234567] files.read \u2014 found it"},
      {"short", "one\ntwo", "[inv:short] files.read \u2014 one"},
      {"abc", "no line feed\r", "[inv:abc] files.read \u2014 no line feed\r"},
      {"abc", long_line, "[inv:abc] files.read \u2014 " + long_line.substr(0, 160)},
      {"abc", e_acute, "[inv:abc] files.read \u2014 " + first_160_acute},
      {"abc", "", "[inv:abc] files.read \u2014 "},
  };
  for (const auto& c : cases) {
    EvidenceCard card;
    card.invocation = c.invocation;
    card.action = "files.read";
    card.summary = c.summary;
    EXPECT_EQ(evidence_row_text(card), c.row) << c.summary.substr(0, 20);
  }
}

TEST_F(FocusContextTest, AStoreFailureFailsTheWholeBuild) {
  add_call("good", 1, {"art"}, {});
  // This card's JSON has only the invocation member and cannot be read as a card. The build must
  // report that instead of skipping the row and returning the good one.
  RawDb(tmp_ / "root/meta.db")
      .exec(
          "INSERT INTO evidence_cards(project_id, invocation_id, action, call_digest, created_at, json) "
          "VALUES('p1','bad','x','','2025-03-04T05:06:02Z','{\"invocation\":\"bad\"}')");
  auto context = focus_context_build(*store_, on_artifact("art"), "p1");
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().kind, StoreErrorKind::Json);

  // Without a focused artifact nothing but the project is read.
  auto without = focus_context_build(*store_, std::nullopt, "p1");
  // The unreadable card is still in the table, so success here shows that it was not parsed.
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_THAT(without->evidence, IsEmpty());
}

}  // namespace
}  // namespace qiv::store
