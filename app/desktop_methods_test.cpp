#include "app/desktop_methods.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "qiv/runtime/engine/engine.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/devirir_app_test_support.hpp"

namespace qiv::app {
namespace {

class DesktopMethodsTest : public ::testing::Test {
 protected:
  DesktopMethodsTest() {
    auto opener =
        dir_.write("bin/opener", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.calls\"\nexit ${OPEN_STATUS:-0}\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    vars_["HOME"] = (dir_ / "home").string();
    register_desktop_methods(
        app_, DevirirChoice::load(dir_ / "app-home"),
        {.opener = opener.string(), .env = [this](std::string_view name) -> std::optional<std::string> {
           auto it = vars_.find(std::string(name));
           return it == vars_.end() ? std::nullopt : std::optional(it->second);
         }});
    auto project = Project::make("Taxes", "");
    project_ = project.id;
    EXPECT_TRUE(store::store_project_put(*store_, project));
    context_.project = project_;
    context_.engine = engine_;
  }

  ui::DevirirResult call(std::string_view name, const Json& params) {
    return ui::testing::run_method(app_, name, context_, params);
  }
  std::string opened() {
    auto calls = dir_ / "bin/opener.calls";
    return std::filesystem::exists(calls) ? qiv::testing::read_file(calls) : std::string();
  }

  qiv::testing::TempDir dir_;
  std::map<std::string, std::string> vars_;
  ui::DevirirApp app_{ui::HostConfig{}};
  std::shared_ptr<store::Store> store_ = store::store_open(dir_ / "store").value();
  std::shared_ptr<runtime::Engine> engine_ =
      std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
  std::string project_;
  ui::DevirirCallContext context_;
};

TEST_F(DesktopMethodsTest, OpensOnlyHttpsPages) {
  const std::string refused = "only https pages open";
  for (const char* url : {"http://example.org", "HTTPS://example.org", "https:/", "file:///etc/passwd", ""}) {
    EXPECT_EQ(call("devirir.open", {{"url", url}}), ui::DevirirResult(std::unexpected(refused))) << url;
  }
  EXPECT_EQ(call("devirir.open", {{"url", 7}}), ui::DevirirResult(std::unexpected(refused)));
  EXPECT_EQ(opened(), "") << "nothing reached the system";
  EXPECT_EQ(call("devirir.open", {{"url", "  https://example.org/a b "}}), ui::DevirirResult(Json::object()));
  EXPECT_EQ(opened(), "https://example.org/a b\n") << "one argument, never a shell";
  ::setenv("OPEN_STATUS", "3", 1);
  EXPECT_EQ(call("devirir.open", {{"url", "https://example.org"}}),
            ui::DevirirResult(std::unexpected(std::string("the system could not open it (opener exited with status 3)"))));
  ::unsetenv("OPEN_STATUS");
}

TEST_F(DesktopMethodsTest, RemembersTheModelAndProject) {
  EXPECT_EQ(print_json(*call("devirir.state", nullptr)), R"({"model":null})");
  EXPECT_EQ(print_json(*call("devirir.use_model", {{"spec", " ollama:qwen3 "}})), R"({"model":"ollama:qwen3"})");
  EXPECT_EQ(print_json(*call("devirir.state", {})), R"({"model":"ollama:qwen3"})");
  EXPECT_FALSE(call("devirir.use_model", {{"spec", "qwen3"}}));
  EXPECT_EQ(call("devirir.use_project", {{"name", "   "}}),
            ui::DevirirResult(std::unexpected(std::string("a project has a name"))));
  EXPECT_EQ(call("devirir.use_project", {{"name", "Taxes"}}), ui::DevirirResult(Json::object()));
  EXPECT_EQ(app_.method_handler("devirir.login"), nullptr);
}

TEST_F(DesktopMethodsTest, GivesAProjectAFolderInDocuments) {
  std::filesystem::create_directories(dir_ / "home/Documents");
  auto working = engine_->project_workspace(project_);
  ASSERT_TRUE(working);
  std::ofstream(*working / "notes.md") << "n";
  auto answer = call("devirir.folder", {{"name", "default"}});
  ASSERT_TRUE(answer) << answer.error();
  const auto target = dir_ / "home/Documents/QIV/My project";
  EXPECT_EQ((*answer)["path"], target.string());
  EXPECT_TRUE(std::filesystem::exists(target / "notes.md"));
  // The window's own calls name no project: the page asks on the project's behalf.
  EXPECT_EQ(app_.method_scope("devirir.folder"), ui::DevirirScope::project);
}

TEST_F(DesktopMethodsTest, NeverMovesARecordedFolder) {
  std::filesystem::create_directories(dir_ / "home/Documents");
  const auto mine = dir_ / "my own folder";
  std::filesystem::create_directories(mine);
  std::ofstream(mine / "thesis.tex") << "t";
  auto project = *store::store_project_get(*store_, project_);
  project->workspace = mine.string();
  ASSERT_TRUE(store::store_project_put(*store_, *project));
  auto answer = call("devirir.folder", {{"name", "Taxes"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["path"], mine.string());
  EXPECT_TRUE(std::filesystem::exists(mine / "thesis.tex"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home/Documents/QIV"));
}

TEST_F(DesktopMethodsTest, WithoutADocumentsFolderAnswersTheWorkingFolder) {
  vars_.erase("HOME");
  auto working = engine_->project_workspace(project_);
  ASSERT_TRUE(working);
  std::filesystem::remove_all(*working);
  auto answer = call("devirir.folder", {{"name", "Taxes"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["path"], working->string());
  EXPECT_TRUE(std::filesystem::is_directory(*working)) << "created when missing";
}

}  // namespace
}  // namespace qiv::app
