/*
 * Follows a skill from the text of its SKILL.md to the listing a turn is given. Front matter is
 * parsed from strings, folders are loaded and merged into a catalogue, names are chosen from it,
 * and the result is cut to a token budget. The folder tests write real files under a temporary
 * directory, since loading reads the disk. The last test puts a project in a store and asks one
 * reader again and again, so that changes to the store and to the disk must both show in the next
 * read.
 */
#include "qiv/runtime/skills/skill.hpp"

#include <gtest/gtest.h>

#include "qiv/core/utf8.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/skills/catalogue_reader.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime::skills {
namespace {

// One header text with the keys and body it must give. The label is printed on failure, because
// all rows share the same two assertions.
struct MatterCase {
  const char* label;
  std::string text;
  std::map<std::string, std::string> keys;
  std::string body;
};

// Without both an opening and a closing line there is no header: the whole text comes back as the
// body and no key is kept, even where a line looks like one. In a folded block `one` and `two`
// join as `one two`, while a literal block keeps the line break. A line indented by a tab ends the
// block and is not read as a key. A lone quote mark stays as text, and a backslash inside single
// quotes is kept.
TEST(FrontMatter, ReadsTheFormsOfTheHeader) {
  const std::vector<MatterCase> cases = {
      {"byte-order marks then the opening", "\xEF\xBB\xBF\xEF\xBB\xBF---\nname: a\n---\nBody",
       {{"name", "a"}}, "Body"},
      {"no closing line", "---\nname: a\nBody", {}, "---\nname: a\nBody"},
      {"no opening", "name: a\n---\nBody", {}, "name: a\n---\nBody"},
      {"five hyphens then blank lines; leading spaces kept", "---\nname: a\n-----\n\r\n\n   indented\n",
       {{"name", "a"}}, "   indented\n"},
      {"quotes", "---\na: 'it''s'\nb: \"say \\\"hi\\\"\"\nc: \"don''t\"\nd: 'x\\ny'\ne: \"\n---\n",
       {{"a", "it's"}, {"b", "say \"hi\""}, {"c", "don't"}, {"d", "x\\ny"}, {"e", "\""}}, ""},
      {"literal block then a key", "---\ndescription: |\n  one\n  two\n\nname: k\n---\n",
       {{"description", "one\ntwo"}, {"name", "k"}}, ""},
      {"folded block ended by a tabbed line", "---\nd: >-\n  one\n  two\n\tx: y\n---\n",
       {{"d", "one two"}}, ""},
      {"a plus sign is plain", "---\nd: |+\n  one\n---\n", {{"d", "|+"}}, ""},
      {"a later key replaces; CRLF lines; indented and colonless lines ignored",
       "---\r\nname: a\r\n  other: b\r\nplain\r\nname: c \r\nempty:\r\n---\r\nBody",
       {{"name", "c"}, {"empty", ""}}, "Body"},
  };
  for (const auto& c : cases) {
    const FrontMatter got = front_matter_read(c.text);
    EXPECT_EQ(got.keys, c.keys) << c.label;
    EXPECT_EQ(got.body, c.body) << c.label;
  }
}

// The test library builds a new fixture for each test, so the folders one test writes are not
// there for the next.
class SkillFolders : public ::testing::Test {
 protected:
  // Returns the folder and not the file written, because skill_folder_load takes the folder and
  // finds SKILL.md itself.
  std::filesystem::path skill(std::string_view folder, std::string_view text) {
    dir_.write(std::string(folder) + "/SKILL.md", text);
    return dir_ / folder;
  }
  qiv::testing::TempDir dir_;
};

TEST_F(SkillFolders, NamesFallBackToTheFolderAndInvalidOnesAreSkippedWithAWarning) {
  // The capture must stand before the first load, or the warnings looked for below would already
  // have gone by.
  qiv::testing::LogCapture log("warn");
  const auto folded = skill("csv-reports", "---\nname: csv-reports\ndescription: >\n  Turn a CSV file\n  into a report.\n---\n\nStep one.\n");
  const auto loaded = skill_folder_load(folded, SkillSource::shared);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name, "csv-reports");
  EXPECT_EQ(loaded->description, "Turn a CSV file into a report.");
  EXPECT_EQ(loaded->source, SkillSource::shared);

  // Keys are case-sensitive: `Name` is not `name`, so the folder's name is used. Had `Deploy` been
  // taken, its capital would have made the name invalid and the skill would have been left out.
  const auto capital = skill_folder_load(skill("deploy", "---\nName: Deploy\ndescription: ship\n---\n"), SkillSource::project);
  ASSERT_TRUE(capital);
  EXPECT_EQ(capital->name, "deploy");

  const std::string long_name(65, 'a');
  // Each folder fails in its own way: a folder name with capitals and an underscore used as the
  // fallback, a name of 65 bytes, a description that trims to nothing, and a header never closed.
  // The last has a valid folder name to fall back to, but its description is lost along with the
  // other keys.
  for (const auto& folder : {skill("My_Skill", "---\ndescription: d\n---\n"),
                             skill("long", "---\nname: " + long_name + "\ndescription: d\n---\n"),
                             skill("nodesc", "---\nname: nodesc\ndescription:   \n---\n"),
                             skill("unclosed", "---\nname: unclosed\ndescription: d\n")}) {
    EXPECT_FALSE(skill_folder_load(folder, SkillSource::project)) << folder;
    // The warning carries the folder's path, not the name in the header, so a person can find the
    // skill even when the name is what is wrong.
    EXPECT_NE(log.text().find("skill `" + folder.string() + "` skipped: no valid name or description"),
              std::string::npos)
        << log.text();
  }
  // The longest name allowed, one byte shorter than the one refused above.
  EXPECT_TRUE(skill_folder_load(skill("sixty-four", "---\nname: " + std::string(64, 'b') + "\ndescription: d\n---\n"),
                                SkillSource::project));
  // The byte FF never occurs in UTF-8, so this file cannot be read as text and the folder counts
  // as no skill, just like one that does not exist.
  dir_.write("bad-utf8/SKILL.md", "---\nname: bad\ndescription: \xFF\n---\n");
  EXPECT_FALSE(skill_folder_load(dir_ / "bad-utf8", SkillSource::project));
  EXPECT_FALSE(skill_folder_load(dir_ / "absent", SkillSource::project));
}

TEST_F(SkillFolders, TheCatalogueSortsEachFolderAndAnEarlierFolderWins) {
  // None of these headers has a `name`, so every skill here is named after its folder.
  dir_.write("project/zeta/SKILL.md", "---\ndescription: project zeta\n---\n");
  dir_.write("project/alpha/SKILL.md", "---\ndescription: project alpha\n---\n");
  dir_.write("project/loose.md", "not a folder");
  dir_.write("shared/alpha/SKILL.md", "---\ndescription: shared alpha\n---\n");
  dir_.write("shared/beta/SKILL.md", "---\ndescription: shared beta\n---\n");
  // The missing folder stands in the middle on purpose: it must add nothing and must not keep the
  // shared folder after it from being read.
  const std::vector<SkillFolder> folders = {{dir_ / "project", SkillSource::project},
                                            {dir_ / "missing", SkillSource::shared},
                                            {dir_ / "shared", SkillSource::shared}};
  const auto catalogue = skill_catalogue_load(folders);
  std::vector<std::string> seen;
  for (const auto& s : catalogue) seen.push_back(s.name + "=" + s.description);
  // Sorting is within a folder and not across the catalogue, so `beta` follows `zeta`. The shared
  // `alpha` is dropped because the project's folder comes first in the list.
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha=project alpha", "zeta=project zeta", "beta=shared beta"}));

  // A name the catalogue lacks is passed over without an error, and an empty list chooses nothing;
  // only "*" stands for all.
  const std::vector<std::string> star{"*"}, named{"beta", "nope"}, none;
  EXPECT_EQ(agent_skills_choose(catalogue, star).size(), 3U);
  ASSERT_EQ(agent_skills_choose(catalogue, named).size(), 1U);
  EXPECT_EQ(agent_skills_choose(catalogue, named)[0].name, "beta");
  EXPECT_TRUE(agent_skills_choose(catalogue, none).empty());
}

TEST(SkillsListing, StaysWithinItsBudgetAndCountsWhatItLeftOut) {
  std::vector<Skill> chosen;
  // A one-digit skill's line takes 11 characters of name and marks, 300 of cut description and a
  // line break: 312 characters, or 78 tokens. A budget of 600 therefore holds only a few of the
  // 40.
  for (int i = 0; i < 40; ++i) chosen.push_back({"skill-" + std::to_string(i), std::string(400, 'd'), {}, {}});
  const auto listing = skills_listing_text(chosen, 600);
  EXPECT_TRUE(listing.text.starts_with(
      "Instructions for kinds of work. When the task is one of these, call skills.read with its name first and "
      "follow what it says.\n- skill-0: "));
  EXPECT_GT(listing.shown, 1U);
  EXPECT_EQ(listing.shown + listing.left_out, 40U);
  const std::string tail = "(" + std::to_string(listing.left_out) +
                           " more; skills.read with any name, or an unknown one to list them all.)\n";
  EXPECT_TRUE(listing.text.ends_with(tail)) << listing.text;
  // The closing line with the count is not charged to the budget, so it is taken off before the
  // rest is measured.
  const std::string shown_part = listing.text.substr(0, listing.text.size() - tail.size());
  // Adding 3 before dividing by 4 rounds up: 9 characters count as 3 tokens.
  EXPECT_LE((utf8::char_count(shown_part) + 3) / 4, 600U);
  // One more line would not have fitted.
  const std::string next = "- skill-" + std::to_string(listing.shown) + ": " + std::string(299, 'd') + "…\n";
  EXPECT_GT((utf8::char_count(shown_part) + 3) / 4 + (utf8::char_count(next) + 3) / 4, 600U);

  // A skill whose line alone is over the budget is still named.
  const auto tiny = skills_listing_text(chosen, 1);
  EXPECT_EQ(tiny.shown, 1U);
  EXPECT_NE(tiny.text.find("- skill-0: "), std::string::npos) << tiny.text;
  EXPECT_NE(tiny.text.find("(39 more;"), std::string::npos) << tiny.text;

  // When every skill fits, no closing line is written at all.
  const auto two = skills_listing_text(std::span(chosen).first(2), 600);
  EXPECT_EQ(two.left_out, 0U);
  EXPECT_EQ(two.text.find("more;"), std::string::npos);
}

// The limit is 300 characters with the ellipsis included: 300 stay whole, while 301 become 299 and
// the ellipsis.
TEST(SkillsListing, CutsADescriptionPastThreeHundredCharacters) {
  struct Case {
    std::string description;
    std::string listed;
  };
  const std::string e_acute = "\xc3\xa9";  // one character of two bytes
  std::string e300, e299;
  // 300 characters but 600 bytes, so a limit that counted bytes would cut this description and
  // fail the third row.
  for (int i = 0; i < 300; ++i) e300 += e_acute;
  for (int i = 0; i < 299; ++i) e299 += e_acute;
  const std::vector<Case> cases = {
      {std::string(300, 'd'), std::string(300, 'd')},
      {std::string(301, 'd'), std::string(299, 'd') + "…"},
      {e300, e300},
      {e300 + "x", e299 + "…"},
  };
  for (const Case& c : cases) {
    const std::vector<Skill> one{{"review", c.description, {}, {}}};
    // Matching from the line break before the entry to the end of the text shows that the line is
    // whole and that nothing follows it.
    EXPECT_TRUE(skills_listing_text(one, 600).text.ends_with("\n- review: " + c.listed + "\n"))
        << utf8::char_count(c.description);
  }
}

TEST_F(SkillFolders, ATurnGetsNoSkillsWhenNoneIsChosen) {
  // No skill chosen gives no value at all, rather than a listing with a heading and nothing under
  // it.
  EXPECT_FALSE(turn_skills_of({}, 600));
  // The folder holds no SKILL.md here: the listing is made from the fields of the Skill alone.
  const auto some = turn_skills_of({{"deploy", "ship it", dir_.path(), SkillSource::project}}, 600);
  ASSERT_TRUE(some);
  EXPECT_NE(some->text.find("- deploy: ship it\n"), std::string::npos);
  ASSERT_TRUE(some->adapter);
  EXPECT_EQ(some->adapter->namespace_name(), "skills");
}

// A turn's skills follow the project's working folder as the store has it,
// and a skill added on disk, from one read to the next.
TEST(CatalogueSkills, EachReadFollowsTheProjectsFolderAndTheSkillsOnDisk) {
  testing::StoreFixture fx;
  const auto engine = fx.engine();
  auto skill = [&](const std::filesystem::path& folder, std::string_view name) {
    fx.dir.write((folder / name / "SKILL.md").lexically_relative(fx.dir.path()).string(),
                 "---\ndescription: " + std::string(name) + " work\n---\nDo it.\n");
  };
  // Both calls put a project with the id `p`, so the second moves the same project to another
  // working folder. A failed ASSERT_TRUE leaves only this lambda, not the test.
  auto place = [&](std::string_view folder) {
    Project p = Project::make("site", "");
    p.id = "p";
    p.workspace = (fx.dir / folder).string();
    ASSERT_TRUE(store::store_project_put(*fx.store, p));
  };
  // One reader serves the whole test and is made before any project or skill exists, so whatever
  // it lists later must have been found at the read itself.
  const CatalogueSkillReader reader(engine, {fx.dir / "built-in"}, {"*"}, 600);
  auto listed = [&] {
    auto read = reader.turn_skills("p");
    EXPECT_TRUE(read) << read.error().message();
    // An error and an absent listing both become "none", which holds none of the names searched
    // for.
    return read && *read ? (*read)->text : std::string("none");
  };
  skill(fx.dir / "a" / ".agents" / "skills", "alpha");
  skill(fx.dir / "b" / ".agents" / "skills", "beta");
  place("a");
  EXPECT_NE(listed().find("- alpha: alpha work\n"), std::string::npos) << listed();
  // Read again with nothing changed in between: the repeated answer must be the same before the
  // move is tried.
  EXPECT_NE(listed().find("- alpha: alpha work\n"), std::string::npos) << listed();
  place("b");
  const std::string moved = listed();
  EXPECT_NE(moved.find("- beta: beta work\n"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("alpha"), std::string::npos) << moved;
  // The store's project is untouched from here on. One skill is added in each kind of place, the
  // project's folder, the store root and the built-in folder, and all must show at the next read.
  skill(fx.dir / "b" / ".agents" / "skills", "gamma");
  skill(fx.store->root() / "skills", "shared");
  skill(fx.dir / "built-in", "tidy");
  const std::string added = listed();
  for (const char* name : {"- beta:", "- gamma:", "- shared:", "- tidy:"}) {
    EXPECT_NE(added.find(name), std::string::npos) << name << "\n" << added;
  }
}

}  // namespace
}  // namespace qiv::runtime::skills
