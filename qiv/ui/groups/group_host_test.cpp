/*
 * Checks which projects can serve a group member and how each failure is worded. One store holds a
 * top-level project, a child and one whose callback fails; the callback notes each id it is asked
 * for, so the test also sees which lookups stopped earlier. The last part sends an event through
 * the host and reads it from the hub.
 */
#include "qiv/ui/groups/group_host.hpp"

#include <gtest/gtest.h>

#include "qiv/store/projects.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

using orchestrate::OrchError;
using orchestrate::OrchErrorKind;

// Without a second argument the project has no parent and so counts as the host's own.
Project project(std::string id, std::optional<std::string> parent = std::nullopt) {
  Project p;
  p.id = std::move(id);
  p.name = "Project " + p.id;
  p.parent = std::move(parent);
  return p;
}

TEST(HostGroupHost, OnlyTheHostsOwnProjectsServeMembers) {
  qiv::testing::TempDir dir;
  auto store = store::store_open(dir / "store");
  ASSERT_TRUE(store) << store.error().full_text();
  ASSERT_TRUE(store::store_project_put(**store, project("p1")));
  ASSERT_TRUE(store::store_project_put(**store, project("bot", "p1")));
  ASSERT_TRUE(store::store_project_put(**store, project("p-broken")));
  std::vector<std::string> asked;
  auto hub = std::make_shared<HostEventHub>();
  HostGroupHost host(*store,
                     [&](const Project& p) -> std::expected<std::shared_ptr<orchestrate::Orchestrator>, OrchError> {
                       asked.push_back(p.id);
                       if (p.id == "p-broken") return std::unexpected(orchestrate::orch_runtime_error("cannot open"));
                       // Null without an error is the "no orchestrator" answer, which the host
                       // turns into NotAllowed for p1.
                       return nullptr;
                     },
                     hub);
  struct Case {
    std::string project;
    OrchErrorKind kind;
    std::string refusal;
  };
  // p9 has no record and bot has the parent p1, yet both get the same wording.
  const Case cases[] = {{"p9", OrchErrorKind::UnknownProject, "there is no project `p9` here"},
                        {"bot", OrchErrorKind::UnknownProject, "there is no project `bot` here"},
                        {"p1", OrchErrorKind::NotAllowed, "this project does not support agent conversations"},
                        {"p-broken", OrchErrorKind::Runtime, "cannot open"}};
  for (const auto& c : cases) {
    auto orch = host.member_conversations(c.project);
    ASSERT_FALSE(orch) << c.project;
    EXPECT_EQ(orch.error().kind, c.kind) << c.project;
    EXPECT_EQ(orch.error().full_text(), c.refusal);
  }
  // p9 and bot are absent because they were refused before the callback.
  EXPECT_EQ(asked, (std::vector<std::string>{"p1", "p-broken"}));

  // Subscribed before publishing, so the event is there to read.
  auto rx = hub->subscribe();
  host.publish_ext("qiv:group", Json::object({{"id", "g-1"}}));
  auto r = rx.try_recv();
  auto* event = std::get_if<HostEvent>(&r);
  ASSERT_TRUE(event);
  EXPECT_EQ(print_json(**event), R"({"kind":"ext","name":"qiv:group","payload":{"id":"g-1"},"seq":1})");
}

}  // namespace
}  // namespace qiv::ui
