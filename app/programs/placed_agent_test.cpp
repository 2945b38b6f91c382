// An agent of a project here moved to the computer linked from here: it
// lives there, inside the project's chat held there, is listed here beside
// the agents of this computer, and is ended from here, which ends it there,
// also after that computer was killed and started again.
#include <algorithm>

#include "app/programs/two_programs.hpp"

namespace qiv::app {
namespace {

// The agents `program` lists of all its projects.
Json all_agents(const ServedProgram& program) {
  const Json listed = program.rpc("agents", Json{{"all", true}});
  EXPECT_TRUE(listed.value("ok", false)) << listed.dump();
  return listed.value("result", Json::array());
}

// The entry of the agent `name` that is not ended; null when none is listed.
Json live_agent(const Json& agents, std::string_view name) {
  for (const Json& agent : agents) {
    if (agent.value("name", "") == name && agent.value("state", "") != "terminated") return agent;
  }
  return Json();
}

class PlacedAgents : public Programs {
 protected:
  // Both linked, and the agent Writer of the project here moved there: the
  // move's answer.
  Json place_writer() {
    start_both();
    if (HasFatalFailure()) return Json();
    link();
    if (HasFatalFailure()) return Json();
    project = hello_location(here).value("project", "");
    EXPECT_FALSE(project.empty());
    const Json made = project_call(here, hello_location(here), "create_agent",
                                   Json{{"request_id", "agent-writer"}, {"spec", Json{{"name", "Writer"}, {"role", "writes"}}}});
    EXPECT_TRUE(made.value("ok", false)) << made.dump();
    const Json moved = move_writer();
    EXPECT_TRUE(moved.value("ok", false)) << moved.dump() << there.errors();
    return moved.value("result", Json());
  }
  Json move_writer() {
    return here.rpc("agent_move", Json{{"project", project}, {"agent", "Writer"}, {"place", std::string(kPlace)}});
  }
  Json end_writer() { return here.rpc("agent_end", Json{{"project", project}, {"agent", "Writer"}}); }

  std::string project;
};

TEST_F(PlacedAgents, AnAgentPlacedThereFromHereIsListedHereAndEndedFromHere) {
  const Json answer = place_writer();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(answer.value("agent", ""), "Writer");
  EXPECT_EQ(answer.value("place", ""), kPlace);
  const std::string session = answer.value("session", "");
  ASSERT_FALSE(session.empty()) << answer.dump();

  // Listed here once, as the agent there, reached through the held chat.
  const Json listed_here = all_agents(here);
  const auto placed = std::ranges::count_if(listed_here, [](const Json& a) { return a.value("name", "") == "Writer"; });
  EXPECT_EQ(placed, 1) << listed_here.dump();
  const Json entry = live_agent(listed_here, "Writer");
  ASSERT_TRUE(entry.is_object()) << listed_here.dump();
  EXPECT_EQ(entry.value("place", ""), kPlace) << entry.dump();
  EXPECT_EQ(entry.value("session", ""), session) << entry.dump();
  EXPECT_EQ(entry.value("project", ""), project) << entry.dump();
  EXPECT_EQ(entry.value("state", ""), "idle") << entry.dump();
  EXPECT_EQ(entry.value("location", Json()).value("session", ""), session) << entry.dump();
  // There it is an agent of the project's copy, at work.
  const Json there_entry = live_agent(all_agents(there), "Writer");
  ASSERT_TRUE(there_entry.is_object()) << all_agents(there).dump();
  EXPECT_EQ(there_entry.value("project", ""), entry.value("location", Json()).value("project", "")) << there_entry.dump();
  EXPECT_EQ(there_entry.value("role", ""), "writes") << there_entry.dump();

  const Json ended = end_writer();
  ASSERT_TRUE(ended.value("ok", false)) << ended.dump();
  EXPECT_EQ(ended["result"], Json::object());
  EXPECT_TRUE(live_agent(all_agents(here), "Writer").is_null()) << all_agents(here).dump();
  EXPECT_TRUE(live_agent(all_agents(there), "Writer").is_null()) << all_agents(there).dump();
  // Ended, it is placed no more: moving it there again finds no agent here.
  const Json again = move_writer();
  EXPECT_EQ(error_of(again), "no agent `Writer` in `" + project + "`") << again.dump();
  EXPECT_TRUE(live_agent(all_agents(there), "Writer").is_null());
  stop_both_leaving_nothing();
}

// Its computer killed outright, the agent placed there is still listed here
// as last known; ending it is refused in words and changes nothing, and once
// the computer is back it ends.
TEST_F(PlacedAgents, WhileItsComputerIsKilledAPlacedAgentIsListedAndEndingItWaitsForItsReturn) {
  const Json answer = place_writer();
  ASSERT_FALSE(HasFailure());
  there.kill();
  ASSERT_TRUE(qiv::testing::eventually([&] { return qiv::testing::processes_at_home(there.home()).empty(); }, 30s, 20ms));

  const Json listed = all_agents(here);
  const Json entry = live_agent(listed, "Writer");
  ASSERT_TRUE(entry.is_object()) << listed.dump();
  EXPECT_EQ(entry.value("place", ""), kPlace) << entry.dump();
  EXPECT_EQ(entry.value("session", ""), answer.value("session", "")) << entry.dump();
  EXPECT_EQ(error_of(end_writer()), std::string(kPlace) + " is not answering");
  EXPECT_EQ(live_agent(all_agents(here), "Writer").value("place", ""), kPlace) << "a refused end forgot the agent";

  ASSERT_TRUE(there.start());
  // Its agent there was kept through the kill.
  EXPECT_TRUE(live_agent(all_agents(there), "Writer").is_object()) << all_agents(there).dump();
  Json ended;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        ended = end_writer();
        return ended.value("ok", false);
      },
      60s, 200ms))
      << ended.dump();
  EXPECT_TRUE(live_agent(all_agents(here), "Writer").is_null()) << all_agents(here).dump();
  EXPECT_TRUE(live_agent(all_agents(there), "Writer").is_null()) << all_agents(there).dump();
  stop_both_leaving_nothing();
}

}  // namespace
}  // namespace qiv::app
