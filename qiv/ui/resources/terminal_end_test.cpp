// A Terminal's end on a host whose route table and registry the test fills
// by hand: who is told, once each, and what is left afterwards.
#include <gtest/gtest.h>

#include "qiv/ui/resources/terminal_arms.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

// The tables are filled by hand and no Terminal is started, so only the ending itself can produce
// events.
class TerminalEndTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(false);
  }

  // An empty terminal makes a route that never opened; no owner makes one that belongs to no
  // device.
  void add_route(const std::string& id, std::string terminal, std::optional<std::string> owner) {
    ProjectRoute r;
    r.source_project = r.project = project.id;
    r.runtime = host->runtime_id();
    r.terminal = std::move(terminal);
    r.generation = "g1";
    r.client_owner = std::move(owner);
    resource_services(*host).routes.lock()->emplace(id, std::move(r));
  }

  // A subscriber's reference: it names a chat in its location and has no route as authority, which
  // is how the test tells the two kinds apart.
  ResourceRef chat_ref(const std::string& chat, const std::string& id) const {
    return ResourceRef{{host->runtime_id(), project.id, chat}, ResourceKind::terminal, id, {}};
  }

  // Keeps only the events that mark an exit. They add up over the whole test, so later counts
  // include earlier ends.
  std::vector<Json> ends() {
    std::vector<Json> out;
    if (auto kept = host->event_hub().events_after(0)) {
      for (const auto& e : *kept) {
        if (e->value("kind", "") == "term" && e->value("exit", false)) out.push_back(*e);
      }
    }
    return out;
  }
};

TEST_F(TerminalEndTest, EachPartyIsToldOnceAndTheEndedRoutesAndEntryGo) {
  // Nobody watches: nothing is said.
  end_terminal_routes(*host, host->runtime_id(), project.id, "t9");
  EXPECT_TRUE(ends().empty());

  auto& services = resource_services(*host);
  // The same chat is entered under the Terminal's own key and under the wildcard, so it would hear
  // twice if the two lists were not merged.
  const ResourceRef chat = chat_ref("s1", "t1");
  services.registry.insert({ResourceKind::terminal, project.id, "t1"}, chat);
  services.registry.insert({ResourceKind::terminal, project.id, "*"}, chat);
  add_route("r1", "t1", "phone");
  add_route("r-page", "t1", std::nullopt);
  add_route("r-unopened", "", "phone");
  add_route("r-other", "t2", "phone");

  end_terminal_routes(*host, host->runtime_id(), project.id, "t1");
  const std::vector<Json> told = ends();
  // Three parties: chat s1 once despite its two entries, route r1 and route r-page. The other two
  // routes are not bound to t1.
  ASSERT_EQ(told.size(), 3u) << print_json(Json(told));
  std::map<std::string, Json> by_party;
  for (const Json& e : told) {
    // Names each event's party by its route, or by its chat if there is no authority, so a second
    // event to the same party shows up as a repeated key.
    const Json& ref = e["ref"];
    const std::string party = ref.contains("authority") ? ref["authority"]["route"].get<std::string>()
                                                        : "chat " + ref["location"]["session"].get<std::string>();
    EXPECT_FALSE(by_party.contains(party)) << party << " told twice";
    by_party[party] = e;
  }
  ASSERT_TRUE(by_party.contains("chat s1"));
  EXPECT_EQ(by_party["chat s1"]["session"], "s1");
  EXPECT_EQ(by_party["chat s1"].value("_client_owner", Json()), Json()) << "a subscriber has no client owner";
  ASSERT_TRUE(by_party.contains("r1"));
  EXPECT_EQ(by_party["r1"]["_client_owner"], "phone");
  EXPECT_EQ(by_party["r1"]["session"], "");
  EXPECT_EQ(by_party["r1"]["ref"]["id"], "t1");
  ASSERT_TRUE(by_party.contains("r-page"));
  EXPECT_EQ(by_party["r-page"].value("_client_owner", Json()), Json());

  {
    // The block ends the lock before the calls below, which work on the same table themselves.
    auto routes = services.routes.lock();
    EXPECT_FALSE(routes->contains("r1"));
    EXPECT_FALSE(routes->contains("r-page"));
    EXPECT_TRUE(routes->contains("r-unopened")) << "a route whose Terminal never opened is left alone";
    EXPECT_TRUE(routes->contains("r-other"));
  }
  EXPECT_FALSE(services.registry.has_key({ResourceKind::terminal, project.id, "t1"}));
  EXPECT_TRUE(services.registry.has_key({ResourceKind::terminal, project.id, "*"}));
  EXPECT_EQ(project_terminal_route(*host, "phone", "r1", "g1").error(), "that project Terminal route ended");

  // Ended again: only the wildcard subscriber is left to tell.
  end_terminal_routes(*host, host->runtime_id(), project.id, "t1");
  // The three events from before plus one more for chat s1, whose wildcard entry outlives the end
  // of a single Terminal.
  EXPECT_EQ(ends().size(), 4u);
}

}  // namespace
}  // namespace qiv::ui
