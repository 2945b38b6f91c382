// Agent changes under a request id: asked again, they find the first asking's
// change; asked by another, they refuse.
#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/request_agents.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

// Leaves the model at its default; the tests set one through a model change.
AgentSpec spec_named(std::string name) {
  AgentSpec spec;
  spec.name = std::move(name);
  spec.role = "finds sources";
  return spec;
}

class RequestAgents : public testing::ExecFixture {
 protected:
  // The base SetUp comes first because store_ is used right after it. Project p1 is stored before
  // the orchestrator opens, and the model change record is later expected to name it.
  void SetUp() override {
    ExecFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    orch_ = open_exec();
    ASSERT_TRUE(orch_);
  }

  // A listing that fails counts as 0, so a test expecting one agent fails instead of passing by
  // accident.
  std::size_t agent_records() {
    auto list = store::store_record_list(*store_, "orch_agent");
    return list ? list->size() : 0;
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(RequestAgents, CreatingAgainUnderTheSameRequestAnswersTheFirstAgent) {
  auto first = create_agent_for_request(*orch_, spec_named("scout"), "d1:e1:1");
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(first->creation_request, "d1:e1:1");
  auto again = create_agent_for_request(*orch_, spec_named("scout"), "d1:e1:1");
  ASSERT_TRUE(again) << again.error().full_text();
  // The same scope and a single stored agent together show that the second call spawned nothing.
  EXPECT_EQ(again->scope, first->scope);
  EXPECT_EQ(agent_records(), 1u);

  // Same name, new request id: the stored d1:e1:1 does not equal d1:e1:2, so the call is refused,
  // not answered with the first agent.
  auto other = create_agent_for_request(*orch_, spec_named("scout"), "d1:e1:2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, OrchErrorKind::NotAllowed);
  EXPECT_EQ(other.error().full_text(), "an agent with that name already exists");

  // An agent made without a request is never taken for one made under it.
  ASSERT_TRUE(spawn_agent(*orch_, spec_named("lead")));
  EXPECT_FALSE(create_agent_for_request(*orch_, spec_named("lead"), "d1:e1:3"));
}

TEST_F(RequestAgents, AModelChangeIsDoneOnceAndRecognisedByItsRecord) {
  ASSERT_TRUE(spawn_agent(*orch_, spec_named("scout")));
  auto changed = change_agent_model_for_request(*orch_, "scout", "mock:small", "d1:e1:4");
  ASSERT_TRUE(changed) << changed.error().full_text();
  EXPECT_EQ(orch_->agents().get("scout")->spec.model, "mock:small");
  auto record = store::store_record_get(*store_, "orch_model_change", "d1:e1:4");
  // Two levels: the outer value says the read worked, the inner one that a record was found. Hence
  // the double dereference below.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((**record)["model"], "mock:small");
  EXPECT_EQ((**record)["project"], "p1");

  // Once done, a busy agent does not stop the repeat from answering done.
  orch_->agents().update_state("scout", AgentState::running);
  EXPECT_TRUE(change_agent_model_for_request(*orch_, "scout", "mock:small", "d1:e1:4"));

  // The rows stop at different checks while scout is running. Request d1:e1:4 already has a record
  // naming mock:small, so mock:other conflicts before the busy check is reached. Request d1:e1:5
  // has no record and gets as far as the busy check. For nobody the agent lookup fails before any
  // record is read.
  struct Case {
    std::string agent, model, request, error;
  } cases[] = {
      {"scout", "mock:other", "d1:e1:4", "model change request conflict"},
      {"scout", "mock:other", "d1:e1:5", "the agent is busy"},
      {"nobody", "mock:small", "d1:e1:6", "no agent named `nobody`"},
  };
  for (const auto& c : cases) {
    auto refused = change_agent_model_for_request(*orch_, c.agent, c.model, c.request);
    ASSERT_FALSE(refused) << c.request;
    EXPECT_EQ(refused.error().full_text(), c.error) << c.request;
  }
  // The busy refusal left no record under d1:e1:5, so that id does not count as used and the same
  // change can be asked for again once the agent is idle.
  auto untouched = store::store_record_get(*store_, "orch_model_change", "d1:e1:5");
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(*untouched);
  EXPECT_EQ(orch_->agents().get("scout")->spec.model, "mock:small");
}

}  // namespace
}  // namespace qiv::orchestrate
