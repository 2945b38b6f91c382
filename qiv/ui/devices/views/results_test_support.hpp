// A store holding what a chat's results are read from, for the tests that
// download them: the agent "scout" of "Notes" working in "Notes/scout",
// its main conversation "main-session" and a thread "thread-1", each with
// a task whose output is a report of that context.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::ui::testing {

struct AgentResults {
  Project top = Project::make("Notes", "");
  Project scope = Project::make("Notes/scout", "");

  // The agent, its projects and its thread.
  explicit AgentResults(store::Store& store) {
    EXPECT_TRUE(store::store_project_put(store, top));
    scope.parent = top.id;
    EXPECT_TRUE(store::store_project_put(store, scope));
    orchestrate::AgentRecord agent;
    agent.name = "scout";
    agent.project = top.id;
    agent.scope = scope.id;
    agent.spec.name = "scout";
    agent.session = "main-session";
    EXPECT_TRUE(store::store_record_put(store, "orch_agent", top.id + "/scout", top.id, agent.write_json()));
    SessionRecord thread = SessionRecord::make("thread-1", scope.id, CarryPolicy{}, std::nullopt);
    thread.turn_count = 1;
    EXPECT_TRUE(store::store_session_put(store, "thread-1", scope.id, thread.write_json().value()));
  }

  // A produced report of `project` holding `content`: its artifact id.
  static std::string artifact(store::Store& store, const std::string& project, std::string content) {
    auto id = store::store_write_blob(store, content).value();
    Artifact a = Artifact::make(id, "report.txt", artifact_kind::Text{}, content.size(),
                                Provenance(provenance::Produced{"inv"}));
    EXPECT_TRUE(store::store_artifact_put(store, project, a));
    return id;
  }

  // A task of the agent's, in `thread` or else its main conversation, whose
  // output is the artifact `output`.
  void task(store::Store& store, std::string id, std::uint64_t created, std::string output,
            std::optional<std::string> thread) const {
    orchestrate::TaskRecord t;
    t.id = std::move(id);
    t.project = top.id;
    t.owner = "scout";
    t.objective = "o";
    t.created_ms = created;
    t.thread = std::move(thread);
    t.outputs.push_back({output, "report.txt", "text"});
    EXPECT_TRUE(store::store_record_put(store, "orch_task", t.id, t.project, t.write_json()));
  }
};

}  // namespace qiv::ui::testing
