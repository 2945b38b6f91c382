// The host's resolver of a project's orchestrator and the conversation work
// lookup it serves: a gone project, the current chat's own orchestrator, the
// program's table of orchestrators, and the refusal for any other project.
#include <gtest/gtest.h>

#include "qiv/core/records/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/turns/host_conversation_work.hpp"
#include "qiv/ui/resources/test_support.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui::testing {
namespace {

using Resolved = std::expected<std::shared_ptr<Orchestrator>, std::string>;

// Adds stored projects and conversations to the resource fixture, so each test can choose which of
// them exist in the store and which carry work.
class HostConversationWork : public ResourceFixture {
 protected:
  // Copies the fixture's project under a new id, so the store lookup succeeds for it while the
  // chat's orchestrator still belongs to the original project.
  void store_project(const std::string& id) {
    Project other = project;
    other.id = id;
    other.name = id;
    ASSERT_TRUE(store::store_project_put(*store, other));
  }
  // The project need not be stored, which lets a test build a conversation whose project is gone.
  // A failed ASSERT here leaves only this helper; the calling test runs on.
  void conversation(const std::string& id, const std::string& in_project, std::optional<std::string> work) {
    auto session = SessionRecord::make(id, in_project, CarryPolicy{}, std::nullopt);
    session.work_item = std::move(work);
    auto value = session.write_json();
    ASSERT_TRUE(value);
    ASSERT_TRUE(store::store_session_put(*store, id, in_project, *value));
  }
};

// Walks the resolver's steps twice, first with no table answering and then with one, so the same
// project ids show what the table changes.
TEST_F(HostConversationWork, TheResolverAnswersTheChatsOwnOrTheTablesOrchestrator) {
  open_host(true);
  store_project("p-other");
  EXPECT_EQ(agent_conversations_for_project(*host, "p-gone"), Resolved(std::unexpected("project no longer exists")));
  EXPECT_EQ(agent_conversations_for_project(*host, project.id), Resolved(orch));
  // The project is stored, so this refusal comes from the last step: the chat has an orchestrator,
  // but its project id differs.
  EXPECT_EQ(agent_conversations_for_project(*host, "p-other"),
            Resolved(std::unexpected("this project does not support agent conversations")));

  // The program's table answers every stored project; a null answer leaves
  // the chat's own; its refusal passes through.
  std::vector<std::string> asked;
  // Set after the host is open; the expectations below rely on the host seeing this later
  // assignment.
  project_orchestrators = [&](const Project& p) -> std::expected<std::shared_ptr<Orchestrator>, orchestrate::OrchError> {
    asked.push_back(p.id);
    // This orchestrator belongs to the fixture's project, not p-other: a table answer is returned
    // as it is, without the project id check made on the chat's own.
    if (p.id == "p-other") return orch;
    if (p.id == "p-broken") return std::unexpected(orchestrate::orch_refusal("could not open the orchestrator"));
    return nullptr;
  };
  store_project("p-broken");
  EXPECT_EQ(agent_conversations_for_project(*host, "p-other"), Resolved(orch));
  // The table answers null here, so the result comes from the chat.
  EXPECT_EQ(agent_conversations_for_project(*host, project.id), Resolved(orch));
  EXPECT_EQ(agent_conversations_for_project(*host, "p-broken"),
            Resolved(std::unexpected("could not open the orchestrator")));
  EXPECT_EQ(agent_conversations_for_project(*host, "p-gone"), Resolved(std::unexpected("project no longer exists")));
  // Four lookups leave three entries, because p-gone stops at the store read. The fixture
  // project's entry shows that the table is asked before the chat, even where the chat could
  // answer.
  EXPECT_EQ(asked, (std::vector<std::string>{"p-other", project.id, "p-broken"})) << "a gone project is never opened";
}

// The orchestrator's kinds reach both faces: the lower module's resolver
// keeps them, the host's error maps them (a gone project is not found).
TEST_F(HostConversationWork, AProjectsFailuresKeepTheirKind) {
  open_host(true);
  store_project("p-other");
  store_project("p-broken");
  // Null for p-other sends it on to the chat, whose project differs, so it ends as NotAllowed;
  // p-broken stops at the table's own error.
  project_orchestrators = [&](const Project& p) -> std::expected<std::shared_ptr<Orchestrator>, orchestrate::OrchError> {
    if (p.id == "p-broken") return std::unexpected(orchestrate::orch_runtime_error("the runtime is closing"));
    return nullptr;
  };
  // Each row gives one project's error kind before and after the mapping, with the text that both
  // must carry. For p-gone, UnknownProject becomes NotFound.
  const struct {
    std::string project;
    orchestrate::OrchErrorKind lower;
    UiErrorKind kind;
    std::string shown;
  } cases[] = {
      {"p-gone", orchestrate::OrchErrorKind::UnknownProject, UiErrorKind::NotFound, "project no longer exists"},
      {"p-other", orchestrate::OrchErrorKind::NotAllowed, UiErrorKind::Refused,
       "this project does not support agent conversations"},
      {"p-broken", orchestrate::OrchErrorKind::Runtime, UiErrorKind::Orchestrator, "the runtime is closing"},
  };
  for (const auto& c : cases) {
    auto lower = project_conversations_orchestrator(*host, c.project);
    // Stops before error() is read, which is undefined on an expected that holds a value.
    ASSERT_FALSE(lower) << c.project;
    EXPECT_EQ(lower.error().kind, c.lower) << c.project;
    EXPECT_EQ(lower.error().full_text(), c.shown);
    auto shown = agent_conversations_for_project(*host, c.project);
    ASSERT_FALSE(shown) << c.project;
    EXPECT_EQ(shown.error().kind, c.kind) << c.project;
    EXPECT_EQ(shown.error(), c.shown);
  }
}

TEST_F(HostConversationWork, ALookupThroughTheHost) {
  // With no orchestrator in the chat, a lookup that reaches the resolver for the fixture's project
  // is refused, so a success below means that no such refusal came up.
  open_host(false);
  conversation("c-free", project.id, std::nullopt);
  conversation("c-mine", project.id, "w-1");
  conversation("c-gone", "p-gone", "w-2");  // its project is not stored

  // An unknown conversation is a success holding an empty optional, not an error.
  auto none = host_conversation_work(*host, "c-unknown");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // Its project would be refused, as c-mine shows, yet having no work item makes this an empty
  // success.
  auto free = host_conversation_work(*host, "c-free");
  ASSERT_TRUE(free) << free.error();
  EXPECT_FALSE(*free);
  // The work item leads to the resolver, which fails at the project read; the error then passes
  // back through conversation_work and is mapped to the host's kind.
  EXPECT_EQ(host_conversation_work(*host, "c-gone").error(), "project no longer exists");
  EXPECT_EQ(host_conversation_work(*host, "c-gone").error().kind, UiErrorKind::NotFound);
  EXPECT_EQ(host_conversation_work(*host, "c-mine").error(), "this project does not support agent conversations")
      << "a host without an orchestrator";
}

}  // namespace
}  // namespace qiv::ui::testing
