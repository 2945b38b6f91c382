/*
 * Tests the agent_folder operation and its direct counterpart host_agent_folder, then the check on
 * a conversation's id. The fixture opens a host, spawns an agent named "writer" and keeps the
 * agent's scope, so that each answer can be compared with the workspace really stored for that
 * project. The path input has three states in the operation: absent only reads, null resets, and a
 * string sets. The last test needs no fixture and calls thread_id_input directly.
 */
#include "qiv/ui/resources/agent_folder.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/resources/test_support.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::ui {
namespace {

namespace fs = std::filesystem;
using K = ResourceOperationKind;

class AgentFolderTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    // This directory must exist before the agent is asked for its folder: the first test expects
    // it as the default folder.
    fs::create_directories(dir.path() / "notes");
    open_host(true);
    orchestrate::AgentSpec spec;
    spec.name = "writer";
    spec.role = "writes";
    auto made = orchestrate::spawn_agent(*orch, spec);
    ASSERT_TRUE(made) << made.error().full_text();
    // The scope is used as a project id in stored_workspace, which is how the tests reach the
    // agent's own record rather than the outer project's.
    scope = made->scope;
  }

  CallResult folder(Json input) { return run(ref(ResourceKind::project), K::agent_folder, std::move(input)); }
  std::string stored_workspace() {
    // A failed read, a missing project and an unset workspace all give "none", so that answer
    // alone does not prove that the record exists.
    auto p = store::store_project_get(*store, scope);
    return p && *p && (*p)->workspace ? *(*p)->workspace : "none";
  }

  std::string scope;
};

TEST_F(AgentFolderTest, ReadsSetsAndResetsTheFolderOfTheAgentsWorkingProject) {
  auto shown = folder(Json{{"agent", "writer"}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["own_folder"], false);
  const std::string default_folder = (*shown)["folder"];
  // An agent's project without a folder of its own works in its parent's.
  EXPECT_EQ(default_folder, (dir.path() / "notes").string());

  const fs::path chosen = dir.path() / "drafts";
  fs::create_directories(chosen);
  // The answer and the stored record are checked separately, since a correct answer could still
  // leave the store unchanged.
  auto set = folder(Json{{"agent", "writer"}, {"path", chosen.string()}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(print_json(*set), print_json(Json{{"folder", chosen.string()}, {"own_folder", true}}));
  EXPECT_EQ(stored_workspace(), chosen.string());
  // Without a path the operation only reports.
  EXPECT_EQ(folder(Json{{"agent", "writer"}}), set);

  // An explicit null clears the stored workspace, after which the answer falls back to the default
  // folder read at the start.
  auto reset = folder(Json{{"agent", "writer"}, {"path", nullptr}});
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(print_json(*reset), print_json(Json{{"folder", default_folder}, {"own_folder", false}}));
  EXPECT_EQ(stored_workspace(), "none");

  // The method resets when it is given no path.
  ASSERT_TRUE(folder(Json{{"agent", "writer"}, {"path", chosen.string()}}));
  // The folder was set again just above so that there is something to reset; the same input
  // without a path sent through the operation would only report.
  auto method = host_agent_folder(*host, Json{{"project", project.id}, {"agent", "writer"}}, {});
  ASSERT_TRUE(method) << method.error();
  EXPECT_EQ((*method)["own_folder"], false);
}

TEST_F(AgentFolderTest, RefusesPathsThatAreNotFoldersAndAgentsThatAreNotThere) {
  std::ofstream(dir.path() / "file.txt") << "x";
  const std::string file = (dir.path() / "file.txt").string();
  // Each case pairs one bad input with its exact message: a relative path, a number, a regular
  // file, an unknown agent, and a missing agent, which is reported as an empty name.
  const struct {
    Json input;
    std::string error;
  } cases[] = {
      {Json{{"agent", "writer"}, {"path", "drafts/new"}}, "give the folder's full path, starting with /"},
      {Json{{"agent", "writer"}, {"path", 3}}, "the folder is a path, or null for the project's"},
      {Json{{"agent", "writer"}, {"path", file}}, file + " is not a folder"},
      {Json{{"agent", "nobody"}}, "no agent `nobody` in `" + project.id + "`"},
      {Json::object(), "no agent `` in `" + project.id + "`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(folder(c.input)), c.error) << print_json(c.input);
  EXPECT_EQ(outcome(host_agent_folder(*host, Json{{"project", "gone"}, {"agent", "writer"}}, {})),
            "project no longer exists");
  // None of the refused calls may have left a workspace behind.
  EXPECT_EQ(stored_workspace(), "none");
}

TEST(ThreadIdInput, NamesAConversationByAnIdOfOneTo128Bytes) {
  // A refusal is folded into the text "refused", so nullopt here means that the input was accepted
  // and names no conversation.
  const auto read = [](const Json& input) { return thread_id_input(input).value_or(std::string("refused")); };
  EXPECT_EQ(read(Json::object()), std::nullopt);
  EXPECT_EQ(read(Json{{"thread", nullptr}}), std::nullopt);
  EXPECT_EQ(read(Json{{"thread", std::string(128, 'a')}}), std::string(128, 'a'));
  // 129 bytes is one past the longest accepted id; the empty string and the number fail with the
  // same message.
  for (const Json& bad : {Json(std::string(129, 'a')), Json(""), Json(3)}) {
    auto read = thread_id_input(Json{{"thread", bad}});
    ASSERT_FALSE(read) << print_json(bad);
    EXPECT_EQ(read.error(), "a conversation is named by its id");
  }
}

}  // namespace
}  // namespace qiv::ui
