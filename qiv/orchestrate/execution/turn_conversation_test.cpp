// Which conversation may carry an agent's turn, a fresh one, and whether
// other conversations are worth recalling; on a real store.
#include "qiv/orchestrate/execution/turn_conversation.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {
namespace {

using testing::agent_of;

class TurnConversation : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p2")));
  }

  void put(const std::string& id, const std::string& project, const std::function<void(SessionRecord&)>& shape = {}) {
    auto session = SessionRecord::make(id, project, CarryPolicy{}, std::nullopt);
    if (shape) shape(session);
    auto json = session.write_json();
    ASSERT_TRUE(json);
    ASSERT_TRUE(store::store_session_put(*store_, id, project, *json));
  }
};

TEST_F(TurnConversation, OnlyAPlainConversationOfTheAgentsScopeCarriesItsTurn) {
  put("own", "p1");
  put("elsewhere", "p2");
  put("item", "p1", [](SessionRecord& s) { s.work_item = "w-1"; });
  put("scoped", "p1", [](SessionRecord& s) { s.execution_scope = "x-1"; });
  put("managed", "p1", [](SessionRecord& s) { s.execution_managed = true; });
  auto agent = agent_of("writer");  // scope p1

  EXPECT_TRUE(session_of_agent_conversation(*store_, agent, "own"));
  for (const char* id : {"elsewhere", "item", "scoped", "managed", "never-stored"}) {
    SCOPED_TRACE(id);
    auto refused = session_of_agent_conversation(*store_, agent, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "that conversation is not one of writer's");
  }

  agent.spec.model = "agent:scout";
  auto program = session_of_agent_conversation(*store_, agent, "own");
  ASSERT_FALSE(program);
  EXPECT_EQ(program.error().message, "writer runs on an agent program, one conversation");
}

TEST_F(TurnConversation, AFreshConversationIsStoredWithTheDefaultCarryPolicy) {
  auto made = session_insert_new(*store_, "p1");
  ASSERT_TRUE(made) << made.error().full_text();
  EXPECT_EQ(made->project, "p1");
  EXPECT_EQ(made->id.size(), 36u);
  EXPECT_FALSE(made->model);
  EXPECT_EQ(made->policy, CarryPolicy{});
  auto stored = store::store_session_get(*store_, made->id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(session_of_agent_conversation(*store_, agent_of("writer"), made->id));
  auto again = session_insert_new(*store_, "p1");
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, made->id);
}

TEST_F(TurnConversation, RecallCountsOtherPlainConversationsWithTurns) {
  put("current", "p1", [](SessionRecord& s) { s.turn_count = 4; });
  put("empty", "p1");
  put("item", "p1", [](SessionRecord& s) { s.work_item = "w-1", s.turn_count = 2; });
  put("other-project", "p2", [](SessionRecord& s) { s.turn_count = 2; });
  EXPECT_EQ(recall_has_other_conversations(*store_, "p1", "current"), false);

  ASSERT_TRUE(store::store_session_put(*store_, "broken", "p1", Json::object({{"id", 3}})));
  put("talked", "p1", [](SessionRecord& s) { s.turn_count = 1; });
  EXPECT_EQ(recall_has_other_conversations(*store_, "p1", "current"), true);
}

}  // namespace
}  // namespace qiv::orchestrate
