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
    return skills_view(*engine_, project_.id, extra_, names_, args);
  }
  std::string places() const {
    return (dir_ / "site" / ".agents" / "skills").string() + " or " + (store_->root() / "skills").string();
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  Project project_;
  std::shared_ptr<runtime::Engine> engine_;
  std::vector<std::filesystem::path> extra_{dir_ / "builtin"};
  std::vector<std::string> names_{"*"};
};

TEST_F(SkillsCommand, WithoutSkillsItSaysWhereTheyGo) {
  auto got = view("");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(report_text(got->report),
            "No skills. A skill is a folder with a SKILL.md (a name, a description, then the instructions) in " +
                places() + ".\n");
}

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

TEST_F(SkillsCommand, OtherFormsGetTheUsage) {
  for (const char* args : {"Available", "available now", "list", "install", "remove a b"}) {
    auto got = view(args);
    ASSERT_FALSE(got) << args;
    EXPECT_EQ(got.error(), "Use /skills, /skills available, /skills install <package> or /skills remove <package>")
        << args;
  }
}

}  // namespace
}  // namespace qiv::interact
