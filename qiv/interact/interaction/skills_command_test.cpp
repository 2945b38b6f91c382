/*
 * Runs skills_view against a real store and engine in a temporary folder and compares whole report
 * texts, so wording, cell order and line breaks are all pinned. The fixture sets up one project
 * with a workspace and one package. Tests change files or members and then call view, which builds
 * a new home from the members' current values. gtest makes a new fixture for each test, so what
 * one installs is not there in the next.
 */
#include "qiv/interact/interaction/skills_command.hpp"

#include <gtest/gtest.h>

#include "qiv/interact/interaction/report_test_support.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact {
namespace {

using testing::report_text;

class SkillsCommand : public ::testing::Test {
 protected:
  // The project gets its workspace before it is stored, because skills_view is given just its id
  // and has to find the rest through the engine. A failed ASSERT ends SetUp, and gtest then skips
  // the test body.
  void SetUp() override {
    auto opened = store::store_open(dir_ / "store");
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
    project_ = Project::make("Site", "");
    project_.workspace = (dir_ / "site").string();
    ASSERT_TRUE(store::store_project_put(*store_, project_));
    engine_ = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
  }
  std::expected<Reply, std::string> view(std::string_view args) const {
    auto home = std::make_shared<const runtime::skills::SkillHome>(
        runtime::skills::SkillHome{engine_, reviewed_, extra_, names_});
    return skills_view(std::move(home), project_.id, args);
  }
  // The places in the order the report names them: the project's own folder, then the one under
  // the store's root. The folder in extra_ is left out because the report must not name it.
  std::string places() const {
    return (dir_ / "site" / ".agents" / "skills").string() + " or " + (store_->root() / "skills").string();
  }

  // Declared first because extra_ is initialised from it and members are built in declaration
  // order. It is also destroyed last, after the store and engine pointers.
  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  Project project_;
  std::shared_ptr<runtime::Engine> engine_;
  std::vector<std::filesystem::path> extra_{dir_ / "builtin"};
  std::vector<std::string> names_{"*"};
  std::vector<runtime::skills::SkillPackage> reviewed_{runtime::skills::SkillPackage{
      .id = "qiv.notes",
      .name = "Notes",
      .summary = "Keep notes.",
      .publisher = "QIV",
      .version = "1",
      .skills = {{"notes", {{"SKILL.md", "---\nname: notes\ndescription: Keep notes.\n---\nWrite.\n"}}}}}};
};

TEST_F(SkillsCommand, WithoutSkillsItSaysWhereTheyGo) {
  auto got = view("");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(report_text(got->report),
            "No skills. A skill is a folder with a SKILL.md (a name, a description, then the instructions) in " +
                places() + ".\n");
}

// The three files differ in the folder they lie in, and the source label must follow from that.
// The two spaces passed as arguments also check that blank input means the plain listing.
TEST_F(SkillsCommand, ListsEachSkillWithItsSourceButNeverNamesTheBuiltInFolder) {
  dir_.write("site/.agents/skills/deploy/SKILL.md", "---\ndescription: Ship the site.\n---\n");
  dir_.write("store/skills/notes/SKILL.md", "---\ndescription: Keep notes.\n---\n");
  dir_.write("builtin/tidy/SKILL.md", "---\ndescription: Tidy up.\n---\n");
  auto got = view("  ");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(report_text(got->report),
            "deploy | project | Ship the site. | \n"
            "notes | all projects | Keep notes. | \n"
            "tidy | built in | Tidy up. | \n"
            "The conversation reads them when a task fits; an agent reads the ones it was given. More go in " +
                places() + ".\n");
}

TEST_F(SkillsCommand, InstallsListsAndRemovesReviewedPackages) {
  auto listed = view("available");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(report_text(listed->report), "qiv.notes | Notes | Available | \n");
  EXPECT_EQ(view("install qiv.other").error(), "No reviewed skill package named qiv.other");

  auto installed = view("install qiv.notes");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(report_text(installed->report), "Installed Notes on this computer.\n");
  EXPECT_EQ(report_text(view("available")->report), "qiv.notes | Notes | Installed | \n");
  EXPECT_EQ(report_text(view("")->report),
            "notes | all projects | Keep notes. | \n"
            "The conversation reads them when a task fits; an agent reads the ones it was given. More go in " +
                places() + ".\n");

  // The second round removes a package that is already gone from the active skills and must get
  // the same answer. An id that was never installed gets an error instead, as the end of the test
  // checks.
  for (int round = 0; round < 2; ++round) {
    auto removed = view("remove qiv.notes");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(report_text(removed->report), "Removed from active skills. Local files were kept.\n");
  }
  EXPECT_EQ(report_text(view("available")->report), "qiv.notes | Notes | Available | \n");
  EXPECT_EQ(view("remove qiv.other").error(), "That skill package is not installed");
}

TEST_F(SkillsCommand, AnImportedPackageIsNotReviewed) {
  runtime::skills::SkillPackage own = reviewed_[0];
  own.id = "team.notes";
  const auto home = runtime::skills::SkillHome{engine_, reviewed_, extra_, names_};
  // With this list emptied, the package the next view knows is the one put in from files: it shows
  // as installed, yet an install by its id finds nothing.
  reviewed_.clear();
  ASSERT_TRUE(runtime::skills::skill_package_install_files(home.shelf(), project_.id, own,
                                                           runtime::skills::package_digest(own).value()));
  EXPECT_EQ(report_text(view("available")->report), "team.notes | Notes | Installed | \n");
  EXPECT_EQ(view("install team.notes").error(), "No reviewed skill package named team.notes");
}

TEST_F(SkillsCommand, OtherFormsGetTheUsage) {
  // Each entry misses a valid form in its own way: letter case, an extra word, an unknown word, no
  // package, or one package too many.
  for (const char* args : {"Available", "available now", "list", "install", "remove a b"}) {
    auto got = view(args);
    ASSERT_FALSE(got) << args;
    EXPECT_EQ(got.error(), "Use /skills, /skills available, /skills install <package> or /skills remove <package>")
        << args;
  }
}

}  // namespace
}  // namespace qiv::interact
