// The local project of an origin project, made once, in a real store.
#include "qiv/ui/chat/held_origin.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {

// Each test gets a real store in its own temporary directory. The directory is declared before the
// store, so it is destroyed after the fixture's hold on the store is released.
class HeldOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(dir_.path() / "store");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = std::move(*opened);
  }

  // Puts a project straight into the store, past the naming under test; a parent makes it one that
  // should not block a name.
  void project(std::string name, std::optional<std::string> parent = std::nullopt) {
    Project p = Project::make(std::move(name), "");
    p.parent = std::move(parent);
    ASSERT_TRUE(store::store_project_put(*store_, p));
  }

  // Places a project from the fixed origin "rt" and gives its name, or an empty string after
  // recording the failure.
  std::string made(std::string_view origin_project, std::string_view name) {
    auto p = held_origin_project(*store_, "rt", origin_project, name);
    EXPECT_TRUE(p) << (p ? "" : p.error().full_text());
    return p ? p->name : "";
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

// The cases share one store and depend on their order: "Notes 3" is the first free name for the
// first case, and since that case creates it, the last one gets "Notes 4".
TEST_F(HeldOriginTest, NamesAreMadeUniqueAmongTopLevelProjectsByteForByte) {
  project("Notes");
  project("Notes 2");
  project("Sub", "parent-id");
  project("Project");
  project("project");
  struct Case {
    std::string origin_project, name, want;
  };
  // "Sub" is free because its namesake has a parent, "notes" because case counts, and the blank
  // name becomes "project", which is taken, hence "project 2". The last name begins with an
  // ideographic space, which only a Unicode-aware trim removes.
  const std::vector<Case> cases = {
      {"a", " Notes ", "Notes 3"}, {"b", "Sub", "Sub"},           {"c", "notes", "notes"},
      {"d", "  ", "project 2"},    {"e", "\u3000Notes", "Notes 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(made(c.origin_project, c.name), c.want) << c.origin_project;
}

// A name at the length limit stays within it when a number is added: the
// name is cut, between characters, to make room.
TEST(UniqueProjectName, KeepsANameAtItsLimitWithinIt) {
  const std::string full(80, 'a');
  // Cutting to 78 characters must keep one whole accented letter; a cut counted in bytes would
  // give another result.
  const std::string accented = std::string(77, 'a') + "\u00e9\u00e9\u00e9";  // 80 characters, 83 bytes
  const auto of = [](std::vector<std::string> names) {
    std::vector<Project> projects;
    for (auto& name : names) projects.push_back(Project::make(std::move(name), ""));
    return projects;
  };
  // Takes the full name and its cut forms 2 to 9, so the first free number is 10. Its suffix is
  // three characters long, which leaves 77 for the name.
  std::vector<std::string> nine_taken = {full};
  for (int n = 2; n <= 9; ++n) nine_taken.push_back(std::string(78, 'a') + " " + std::to_string(n));
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> taken;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", "Notes", {"Notes"}, "Notes 2"},
      {"at the limit", full, {full}, std::string(78, 'a') + " 2"},
      {"the cut form taken too", full, {full, std::string(78, 'a') + " 2"}, std::string(78, 'a') + " 3"},
      {"two digits", full, nine_taken, std::string(77, 'a') + " 10"},
      {"cut between characters", accented, {accented}, std::string(77, 'a') + "\u00e9 2"},
      {"one under the limit", std::string(79, 'a'), {std::string(79, 'a')}, std::string(78, 'a') + " 2"},
  };
  // Besides the exact name, each result must pass the same bound that names from outside are held
  // to.
  for (const auto& c : cases) {
    const std::string got = unique_project_name(c.name, of(c.taken));
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(orchestrate::project_name_problem(got), std::nullopt) << c.what;
  }
}

// The name another computer sends for a project made here is bounded as a
// name the person gives is: refused in the bound's words, nothing made.
TEST_F(HeldOriginTest, ANameFromAnotherComputerKeepsTheBoundsOfAProjectsName) {
  // Compared with the whole error text, so a change of wording in the bound shows up here.
  const std::string rule = "a project's name is at most 80 characters, without control characters";
  // A woman, a zero-width joiner and a laptop: one picture on screen, but counted as three
  // characters, so 78 letters before it make 81 and 77 make 80.
  const std::string woman_coding = "\U0001F469\u200D\U0001F4BB";  // three characters
  struct Case {
    const char* what;
    std::string name;
    std::string want;  // the project's name, or the refusal
  };
  // The NUL case passes its length of 10, as a plain literal would end at the NUL. The last two
  // cases are accepted, which shows that joiners and combining marks are not taken for control
  // characters.
  const std::vector<Case> cases = {
      {"ESC", "Trip\x1b[31m", rule},
      {"NUL", std::string("Trip\0Notes", 10), rule},
      {"DEL", "Trip\x7fNotes", rule},
      {"C1 control", "Trip\xc2\x9bNotes", rule},
      {"right-to-left override", "Trip \u202Eseton", rule},
      {"line separator", "Trip\u2028Notes", rule},
      {"byte order mark", "\uFEFFTrip", rule},
      {"300 characters", std::string(300, 'n'), rule},
      {"81 characters ending in a joined emoji", std::string(78, 'n') + woman_coding, rule},
      {"80 characters ending in a joined emoji", std::string(77, 'n') + woman_coding,
       std::string(77, 'n') + woman_coding},
      {"80 characters with a joiner and a mark", std::string(77, 'm') + "\u200Ce\u0301",
       std::string(77, 'm') + "\u200Ce\u0301"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new origin project for each case keeps an earlier mapping from answering in place of the
    // name check.
    auto p = held_origin_project(*store_, "rt", "p" + std::to_string(++n), c.name);
    EXPECT_EQ(p ? p->name : p.error().full_text(), c.want) << c.what;
  }
  auto listed = store::store_project_list(*store_);
  ASSERT_TRUE(listed);
  // Two of the cases are accepted, so two projects and, below, two mapping records are all that
  // may exist.
  EXPECT_EQ(listed->size(), 2u) << "a refused name made no project";
  auto records = store::store_record_list(*store_, kHeldOriginKind);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u);
}

TEST_F(HeldOriginTest, TheSameOriginProjectGetsTheSameProjectUntilItIsGone) {
  auto first = held_origin_project(*store_, "rt", "p1", "Work");
  ASSERT_TRUE(first);
  auto again = held_origin_project(*store_, "rt", "p1", "Renamed");
  ASSERT_TRUE(again);
  // The second call's name, "Renamed", has no effect once the mapping exists.
  EXPECT_EQ(again->id, first->id);
  auto record = store::store_record_get(*store_, kHeldOriginKind, "rt:p1");
  ASSERT_TRUE(record && *record);
  // Compares the serialized text, so the members' order is pinned along with their values.
  EXPECT_EQ((**record).dump(), R"({"project":")" + first->id + R"(","origin":"rt","origin_project":"p1"})");

  // The record names a project the store no longer has.
  ASSERT_TRUE(store::store_record_put(*store_, kHeldOriginKind, "rt:p1", "rt", Json{{"project", "gone"}}));
  // The first "Work" is still stored although the mapping no longer leads to it, so the new
  // project has to be "Work 2".
  auto remade = held_origin_project(*store_, "rt", "p1", "Work");
  ASSERT_TRUE(remade);
  EXPECT_NE(remade->id, first->id);
  EXPECT_EQ(remade->name, "Work 2");
  // The stale record must have been replaced under its old key, or the next call would create yet
  // another project.
  record = store::store_record_get(*store_, kHeldOriginKind, "rt:p1");
  EXPECT_EQ((**record)["project"], remade->id);
}

// The key for origin "a" and project "b:c" is "a:b:c". The second call would form the same key and
// be handed the first one's project if the colon were allowed.
TEST_F(HeldOriginTest, AnOriginCannotReachAnotherOriginsProject) {
  auto theirs = held_origin_project(*store_, "a", "b:c", "Theirs");
  ASSERT_TRUE(theirs);
  // "a:b" + ":" + "c" would be the same key.
  auto mine = held_origin_project(*store_, "a:b", "c", "Mine");
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error(), "the origin `a:b` holds \":\"");
  auto listed = store::store_project_list(*store_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace qiv::ui
