// A project's agents read from a real store: only the agents whose own
// context belongs to the project are listed.
#include "qiv/orchestrate/records/stored_agents.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;

// Gives each test its own store in a temporary directory, with two projects that have no parent,
// p1 and p2.
class StoredAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "store");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    add_project("p1", std::nullopt);
    add_project("p2", std::nullopt);
  }

  void add_project(std::string id, std::optional<std::string> parent) {
    Project project = Project::make("Project " + id, "");
    // Replaces the id that came with the made project, so tests can name it as a scope or a
    // parent.
    project.id = std::move(id);
    project.parent = std::move(parent);
    auto put = store::store_project_put(*store_, project);
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(put) << put.error().full_text();
  }

  // Writes the row through the record's own form. The scope is not checked against the projects,
  // which is what lets a test store an agent with a scope that was never made.
  void put_agent(std::string name, std::string scope, std::string_view project = "p1") {
    AgentRecord agent;
    agent.name = std::move(name);
    agent.project = std::string(project);
    agent.scope = std::move(scope);
    agent.spec.name = agent.name;
    agent.created_ms = 1;
    auto put = store::store_record_put(*store_, kAgentRecordKind, agent_record_id(project, agent.name), project,
                                       agent.write_json());
    ASSERT_TRUE(put) << put.error().full_text();
  }

  std::vector<std::string> names_of(std::string_view project) {
    auto agents = project_agents_load(*store_, project);
    // An ASSERT needs a function returning void, so this is an EXPECT and the result is tested
    // again before use.
    EXPECT_TRUE(agents) << agents.error().full_text();
    std::vector<std::string> names;
    if (agents) {
      for (const auto& [name, agent] : *agents) names.push_back(name);
    }
    return names;
  }

  // Members are destroyed in reverse order, so the store handle is let go before the directory.
  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(StoredAgents, AnAgentWhoseContextBelongsElsewhereIsLeftOut) {
  add_project("ctx-writer", "p1");
  add_project("ctx-stray", "p2");
  add_project("ctx-top", std::nullopt);
  put_agent("writer", "ctx-writer");  // its own context under the project
  put_agent("lead", "p1");            // the project itself
  put_agent("stray", "ctx-stray");    // a context of another project
  put_agent("loose", "ctx-top");      // a context under no project
  put_agent("ghost", "ctx-gone");     // a context that was never made
  put_agent("other", "ctx-stray", "p2");

  // Names come in the map's sorted order, not the order they were put. The scope ctx-stray is
  // refused for p1 but accepted for p2, its parent.
  EXPECT_EQ(names_of("p1"), (std::vector<std::string>{"lead", "writer"}));
  EXPECT_EQ(names_of("p2"), std::vector<std::string>{"other"});
}

TEST_F(StoredAgents, ARecordThatDoesNotReadFailsTheList) {
  put_agent("writer", "p1");
  // Stored as raw JSON, since a written AgentRecord would have all its required keys. The readable
  // writer beside it must not turn the failure into a partial list.
  ASSERT_TRUE(store::store_record_put(*store_, kAgentRecordKind, "p1/broken", "p1", json(R"({"name":"broken"})")));
  auto agents = project_agents_load(*store_, "p1");
  ASSERT_FALSE(agents);
  EXPECT_EQ(agents.error().kind, OrchErrorKind::Json);
  EXPECT_EQ(agents.error().message, "missing field `project`");
}

}  // namespace
}  // namespace qiv::orchestrate
