/*
 * Pins the wording of approval labels by building a request from an action name and a JSON input
 * and comparing the resulting text. Most cases go through label, which uses an empty label set so
 * that the built-in rules answer. The last test adds a provider to show that its answer comes
 * first and that its silence hands the request on. A change to wording, line limits or clipping in
 * the label code has to be matched here.
 */
#include "qiv/interact/interaction/action_labels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qiv::interact {
namespace {

runtime::ApprovalRequest request(std::string action, Json input, std::string preview = "the preview") {
  runtime::ApprovalRequest r;
  r.action = std::move(action);
  r.input = std::move(input);
  r.preview = std::move(preview);
  return r;
}

// The preview has a recognisable default, so a label that wrongly reached the last fallback would
// show up as "the preview".
std::string label(std::string action, Json input, std::string preview = "the preview") {
  return action_approval_label(Labels(), request(std::move(action), std::move(input), std::move(preview)));
}

const std::string kSave = "Save a.md in the project folder. A file with that name is replaced.";

TEST(ApprovalLabels, FilesWrite) {
  EXPECT_EQ(label("files.write", Json::object()),
            "Save a file in the project folder. A file with that name is replaced.");
  // Blank lines, including one of just spaces, are dropped before counting: seven lines remain,
  // six are shown and one is left over.
  EXPECT_EQ(label("files.write", {{"path", "a.md"}, {"text", "1\n2\n\n3\n  \n4\n5\n6\n\n7\n"}}),
            kSave + "\n  1\n  2\n  3\n  4\n  5\n  6\n  \u2026 1 more");
  // With both text and rows present, text is used and rows are ignored.
  EXPECT_EQ(label("files.write", {{"path", "a.md"}, {"text", "only"}, {"rows", {{"x"}}}}), kSave + "\n  only");
  EXPECT_EQ(label("files.write", {{"path", "a.md"}, {"rows", {{"a", 2, nullptr}}}}), kSave + "\n  a | 2 | null");
  // The second sheet has no name and a number for its rows, which gives "?" and 0.
  EXPECT_EQ(label("files.write", {{"path", "a.md"}, {"sheets", {{{"name", "Q1"}, {"rows", {{1}, {2}}}}, {{"rows", 3}}}}}),
            kSave + "\n  sheet Q1 (2 rows)\n  sheet ? (0 rows)");
  // The ellipsis counts towards the limit of 160, hence 159 letters before it.
  EXPECT_EQ(label("files.write", {{"path", "a.md"}, {"text", std::string(200, 'x')}}),
            kSave + "\n  " + std::string(159, 'x') + "\u2026");
}

TEST(ApprovalLabels, FilesEdit) {
  // Edits that can't be parsed, or are missing, lead to the plain activity line.
  EXPECT_EQ(label("files.edit", {{"path", "a.md"}, {"edits", 3}}), "Editing a.md");
  EXPECT_EQ(label("files.edit", {{"path", "a.md"}}), "Editing a.md");
  // The braces make one JSON object here, not an array: a lone edit is accepted as edits.
  EXPECT_EQ(label("files.edit", {{"path", "a.md"}, {"edits", {{"find", "old"}, {"replace", "new"}}}}),
            "Change a.md:\n  \"old\" to \"new\"");
  // Covers the three shapes of detail: four cells listed by row, a block of two lines with the
  // blank one between them dropped, and a short block that stays on its description line.
  EXPECT_EQ(label("files.edit", {{"path", "b.xlsx"},
                                 {"edits", Json::array({{{"cell", "B2"}, {"rows", {{1, 2}, {"x", nullptr}}}},
                                                        {{"block", 3}, {"text", "one\n\ntwo"}},
                                                        {{"block", 4}, {"text", "short"}}})}}),
            "Change b.xlsx:\n  4 cells from B2\n    1 | 2\n    x | null\n  replace block 3 with:\n    one\n    two\n"
            "  block 4: short");
}

TEST(ApprovalLabels, EditLinesStopAtTwelve) {
  Json edits = Json::array();
  // Fourteen edits, f0 to f13, give one line each, so f11 is the twelfth and last one shown and
  // two are left over.
  for (int i = 0; i < 14; ++i) edits.push_back({{"find", "f" + std::to_string(i)}, {"replace", "r"}});
  const std::string got = label("files.edit", {{"path", "t.txt"}, {"edits", edits}});
  EXPECT_TRUE(got.ends_with("\n  \"f11\" to \"r\"\n  \u2026 2 more")) << got;
}

TEST(ApprovalLabels, CodeRun) {
  const std::string tail = "program in the project folder (it can change files there; no network):";
  // Clipping removes the code's indent and shrinks runs of spaces, and the trailing blank line
  // isn't shown.
  EXPECT_EQ(label("code.run", {{"runtime", "python"}, {"code", "    return   x\n\n"}}),
            "Run this Python " + tail + "\n  return x");
  EXPECT_EQ(label("code.run", {{"runtime", ""}}), "Run this " + tail);
  // A purpose moves to a first line of its own, with a capital letter, and the runtime sentence
  // follows it.
  EXPECT_EQ(label("code.run", {{"purpose", "sum the rows"}, {"runtime", "node"}}),
            "Sum the rows\nWith a Node " + tail);
  EXPECT_EQ(label("code.run", {{"code", "1\n2\n3\n4\n5\n6\n7\n8"}}),
            "Run this " + tail + "\n  1\n  2\n  3\n  4\n  5\n  6\n  \u2026 2 more lines");
}

TEST(ApprovalLabels, ProcessesAndPrograms) {
  EXPECT_EQ(label("process.start", {{"folder", "./web/"}, {"open", "index.html"}, {"command", "npm run dev"}}),
            "Keep this running in web in the project, then open index.html in the browser. Not contained: it runs "
            "as you.\n  npm run dev");
  // The folder "/" is treated as the project folder itself and gets no name.
  EXPECT_EQ(label("process.start", {{"folder", "/"}, {"command", "make\nserve"}}),
            "Keep this running in the project folder. Not contained: it runs as you.\n  make serve");
  EXPECT_EQ(label("program.run", {{"command", ""}}), "Run this in the project folder. Not contained: it runs as you.\n");
  // Unlike the code preview, the second line keeps its own two spaces after the two added ones.
  // The carriage return and the final line break leave no trace.
  EXPECT_EQ(label("program.run", {{"command", "make\r\n  make install\n"}}),
            "Run this in the project folder. Not contained: it runs as you.\n  make\n    make install");
  EXPECT_EQ(label("image.generate", {{"prompt", "a cat"}}), "Generate an image\n  Prompt: a cat");
  // A prompt that isn't a string counts as empty.
  EXPECT_EQ(label("image.generate", {{"prompt", 5}}), "Generate an image\n  Prompt: ");
}

TEST(ApprovalLabels, FallbacksAndProviders) {
  EXPECT_EQ(label("agents.schedule", {{"schedule", "s-1"}, {"run_now", true}}),
            "Change a scheduled task: run it now");
  // files.read has no approval rule, so the activity line answers; the unknown action below it has
  // neither and shows its preview.
  EXPECT_EQ(label("files.read", {{"path", "x"}}), "Reading x");
  EXPECT_EQ(label("acme.frob", Json::object(), "frob it"), "frob it");

  // Answers for one action and returns nothing for others, which must then reach the built-in
  // rules.
  class SaysSave final : public LabelProvider {
   public:
    std::optional<std::string> approval_label(const runtime::ApprovalRequest& r) const override {
      if (r.action == "files.write") return "our own words";
      return std::nullopt;
    }
  };
  const Labels labels({std::make_shared<SaysSave>()});
  EXPECT_EQ(action_approval_label(labels, request("files.write", {{"path", "a"}, {"text", "x"}})), "our own words");
  EXPECT_EQ(action_approval_label(labels, request("files.read", {{"path", "a"}})), "Reading a");
}

}  // namespace
}  // namespace qiv::interact
