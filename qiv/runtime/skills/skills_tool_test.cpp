/*
 * Runs the skills tool against a small `deploy` skill written to a temporary directory. Calls go
 * through the tool's public entry, and the walk over the skill's files is also tested directly.
 * Several tests change the disk after the skill is described, adding links, large files or
 * deletions, because the tool reads the folder at each call. Error texts are compared as well,
 * since they are what the model gets to act on.
 */
#include "qiv/runtime/skills/skills_tool.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime::skills {
namespace {

namespace fs = std::filesystem;

class SkillsTools : public ::testing::Test {
 protected:
  // Runs before each test, so every one starts with the same two files whatever an earlier one
  // removed or overwrote.
  SkillsTools() {
    dir_.write("deploy/SKILL.md", "---\nname: deploy\ndescription: ship the site\n---\nRun make.\n");
    dir_.write("deploy/references/a.md", "See here.");
  }
  Skill deploy() const { return {"deploy", "ship the site", dir_ / "deploy", SkillSource::project}; }
  // An empty list stands for the default `deploy` skill. A test of a tool with no skills must
  // therefore build SkillsTool itself.
  ToolResult call(std::string_view action, Json input, std::vector<Skill> skills = {}) const {
    if (skills.empty()) skills.push_back(deploy());
    return SkillsTool(std::move(skills)).call(action, input, CallContext{});
  }
  // Uses EXPECT_FALSE because a fatal assertion cannot stand in a function that returns a value;
  // an unexpected success gives an empty text, so the caller's comparison fails too.
  std::string error_of(std::string_view action, Json input) const {
    auto got = call(action, std::move(input));
    EXPECT_FALSE(got) << action;
    return got ? std::string() : got.error().text();
  }
  qiv::testing::TempDir dir_;
};

TEST_F(SkillsTools, DescribeTheirTwoActions) {
  const auto& d = *skills_tool_descriptor_list();
  ASSERT_EQ(d.size(), 2U);
  EXPECT_EQ(d[0].name, "skills.read");
  EXPECT_EQ(d[0].summary, "read a skill's instructions (and the files beside them) by its name");
  // Comparing the whole dump also fixes the order of the keys and shows that there are no further
  // ones.
  EXPECT_EQ(d[0].input_schema.dump(),
            R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"}}})");
  EXPECT_EQ(d[1].name, "skills.file");
  EXPECT_EQ(d[1].input_schema.dump(),
            R"({"type":"object","required":["name","path"],"properties":{"name":{"type":"string"},"path":{"type":"string"}}})");
  EXPECT_EQ(d[1].reuse, Reuse::stable);
  EXPECT_TRUE(d[1].output_schema.is_null());
}

TEST_F(SkillsTools, ReadGivesTheInstructionsAndFindsOnlyTheExactName) {
  // The spaces around the name are trimmed before the lookup, but a difference in case, as in
  // `Deploy` below, is not forgiven.
  auto read = call("skills.read", {{"name", "  deploy "}});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->value.dump(),
            R"({"skill":"deploy","description":"ship the site","instructions":"Run make.\n","files":["references/a.md"]})");
  EXPECT_NE(error_of("skills.read", {{"name", "Deploy"}}).find("no skill named `Deploy`; the skills are: deploy"),
            std::string::npos);
  // Both the name and the action are unknown here, and the error is about the name, as that is
  // looked up first.
  auto none = SkillsTool(std::vector<Skill>{}).call("skills.nothing", {{"name", "x"}}, CallContext{});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("no skill named `x`; the skills are: none"), std::string::npos);
  EXPECT_NE(error_of("skills.nothing", {{"name", "deploy"}}).find("unknown action skills.nothing"), std::string::npos);

  // The skill is still in the tool's list, so the name is found and the failure comes from reading
  // the file.
  fs::remove(dir_ / "deploy/SKILL.md");
  EXPECT_NE(error_of("skills.read", {{"name", "deploy"}}).find("reading deploy: "), std::string::npos);
}

TEST_F(SkillsTools, ReadClipsLongInstructionsAtTheirLimit) {
  // The longest body given whole, and one character more.
  for (std::size_t chars : {std::size_t{24'000}, std::size_t{24'001}}) {
    // Two-byte letters, so a byte count would not pass for a character count.
    std::string body;
    for (std::size_t i = 0; i < chars; ++i) body += "é";
    dir_.write("deploy/SKILL.md", "---\ndescription: ship the site\n---\n" + body);
    auto read = call("skills.read", {{"name", "deploy"}});
    ASSERT_TRUE(read);
    const auto instructions = read->value["instructions"].get<std::string>();
    if (chars == 24'000) {
      EXPECT_EQ(instructions, body);
      EXPECT_FALSE(read->value.contains("clipped"));
    } else {
      // What is kept is 23,999 letters of two bytes each plus the ellipsis, 24,000 characters in
      // all. The note counts the characters before the cut.
      EXPECT_EQ(instructions, body.substr(0, 23'999 * 2) + "…");
      EXPECT_EQ(read->value["clipped"], "24000 of 24001 characters");
    }
  }
}

TEST_F(SkillsTools, TheFileListLeavesOutHiddenEntriesAndStopsAtForty) {
  dir_.write("deploy/.git/config", "x");
  dir_.write("deploy/notes/.draft", "x");
  dir_.write("deploy/notes/SKILL.md", "x");
  // The padding to two digits makes byte order agree with number order, so the forty kept are f00
  // to f39.
  for (int i = 0; i < 43; ++i) dir_.write("deploy/f" + std::string(i < 10 ? "0" : "") + std::to_string(i), "x");
  const auto files = skill_files_list(dir_ / "deploy");
  ASSERT_EQ(files.size(), 40U);
  EXPECT_EQ(files.front(), "f00");
  EXPECT_EQ(files.back(), "f39");
  // `.git/config` would sort before `f00` and so be among the forty if hidden folders were walked.
  for (const auto& f : files) EXPECT_EQ(f.find('.'), std::string::npos) << f;
  // 43 + notes/SKILL.md + references/a.md = 45 in all; the last sorted ones are cut.
  dir_.write("deploy/a/x", "x");
  // The new path sorts first and takes a place among the forty, which shows that the cut is made
  // after sorting and not in the order of the walk.
  EXPECT_EQ(skill_files_list(dir_ / "deploy").front(), "a/x");
}

TEST_F(SkillsTools, AWalkThroughLinksStaysInsideTheSkillAndEndsOnALoop) {
  // Three kinds of link: one out of the skill to the root of the file system, one to a folder
  // inside the skill, and one back up to the skill's own folder, which would make an unchecked
  // walk go round without end.
  fs::create_directory_symlink("/", dir_ / "deploy/root");
  fs::create_directory_symlink(dir_ / "deploy/references", dir_ / "deploy/again");
  fs::create_directory_symlink(dir_ / "deploy", dir_ / "deploy/references/up");
  const auto files = skill_files_list(dir_ / "deploy");
  // The link to the skill's own sub-folder is entered once (whichever name
  // reached it first); nothing outside the skill is listed.
  ASSERT_EQ(files.size(), 1U) << ::testing::PrintToString(files);
  // `references` and `again` resolve to the same folder, so only the first one met is entered. The
  // system decides that order, and either name is right.
  EXPECT_TRUE(files[0] == "references/a.md" || files[0] == "again/a.md") << files[0];
}

TEST_F(SkillsTools, FileReadsInsideTheFolderOnly) {
  // The answer names the path as given, trimmed.
  for (const auto& [path, named] : std::vector<std::pair<std::string, std::string>>{
           {"references/a.md", "references/a.md"},
           {"./references/a.md", "./references/a.md"},
           {" references/a.md ", "references/a.md"}}) {
    auto got = call("skills.file", {{"name", "deploy"}, {"path", path}});
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->value["text"], "See here.");
    EXPECT_EQ(got->value["path"], named);
    EXPECT_EQ(got->value["skill"], "deploy");
  }
  dir_.write("secret", "no");
  // The path `out` looks harmless as written; only resolving the link shows that it leads to a
  // file beside the skill's folder.
  fs::create_symlink(dir_ / "secret", dir_ / "deploy/out");
  // All but the last are refused from their text alone, yet the message is the same for each.
  for (const char* path : {"..", "../secret", "/etc/passwd", "", "references/../../secret", "out"}) {
    EXPECT_EQ(error_of("skills.file", {{"name", "deploy"}, {"path", path}}),
              "tool error: `" + std::string(path) + "` is outside the skill's folder")
        << path;
  }
  // A missing path is treated as an empty one, hence the empty quotes in the message.
  EXPECT_EQ(error_of("skills.file", {{"name", "deploy"}}), "tool error: `` is outside the skill's folder");
  // This path lies inside the folder, so the error is the system's own, with the given path before
  // it.
  EXPECT_NE(error_of("skills.file", {{"name", "deploy"}, {"path", "missing.md"}}).find("missing.md: "),
            std::string::npos);
}

TEST_F(SkillsTools, FileRefusesLargeAndBinaryFilesAndMendsBadText) {
  // One file exactly at the limit and one a byte over it.
  dir_.write("deploy/exact", std::string(65'536, 'a'));
  dir_.write("deploy/over", std::string(65'537, 'a'));
  // The length is given because the literal holds zero bytes, at the first of which the string
  // would otherwise end. Those same bytes are what mark the file as not text.
  dir_.write("deploy/p.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  dir_.write("deploy/latin1.txt", "caf\xE9");
  auto exact = call("skills.file", {{"name", "deploy"}, {"path", "exact"}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->value["text"].get<std::string>().size(), 65'536U);
  EXPECT_EQ(error_of("skills.file", {{"name", "deploy"}, {"path", "over"}}),
            "tool error: over is 65537 bytes; files over 65536 are not read");
  EXPECT_EQ(error_of("skills.file", {{"name", "deploy"}, {"path", "p.png"}}), "tool error: p.png is not text");
  auto latin = call("skills.file", {{"name", "deploy"}, {"path", "latin1.txt"}});
  ASSERT_TRUE(latin);
  // The lone byte E9 is not valid UTF-8 and becomes the replacement character U+FFFD, which is EF
  // BF BD in bytes.
  EXPECT_EQ(latin->value["text"], "caf\xEF\xBF\xBD");
  // With the whole folder gone, resolving it fails before the file is looked at, so the message
  // speaks of the folder.
  fs::remove_all(dir_ / "deploy");
  EXPECT_NE(error_of("skills.file", {{"name", "deploy"}, {"path", "exact"}}).find("skill folder: "),
            std::string::npos);
}

}  // namespace
}  // namespace qiv::runtime::skills
