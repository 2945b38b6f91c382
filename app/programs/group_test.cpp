// A group chat of this computer's agents when one member is moved to the
// computer linked from here. A group's members are agents of this
// computer's projects: the member that went there is no longer one of its
// live agents here, so it leaves the group's listing and is not asked, and
// the member left here answers what is posted here, read here.
#include <algorithm>

#include "app/programs/two_programs.hpp"

namespace qiv::app {
namespace {

constexpr std::string_view kAnswer = "Planned: the coast first.";

class Groups : public Programs {
 protected:
  Groups() {
    // Every call of the model here answers with the same line: the agents'
    // set-up asks it too before the member's turn does.
    Json replies = Json::array();
    for (int i = 0; i < 8; ++i) replies.push_back(Json{{"content", std::string(kAnswer)}});
    here.options().script = dir.write("here-script.json", print_json(replies)).string();
  }

  Json member(const std::string& agent) const { return Json{{"project", project}, {"agent", agent}}; }

  // The group's messages here, as the page reads them.
  Json messages(const std::string& id) const {
    const Json read = here.rpc("group_messages", Json{{"id", id}});
    EXPECT_TRUE(read.value("ok", false)) << read.dump();
    return read.value("result", Json::object());
  }

  std::string project;
};

TEST_F(Groups, AMemberMovedToTheLinkedComputerLeavesTheGroupHereAndTheOneLeftAnswers) {
  start_both();
  ASSERT_FALSE(HasFatalFailure());
  link();
  ASSERT_FALSE(HasFatalFailure());
  const Json location = hello_location(here);
  project = location.value("project", "");
  ASSERT_FALSE(project.empty()) << location.dump();
  for (const std::string name : {"Planner", "Writer"}) {
    const Json made = project_call(here, location, "create_agent",
                                   Json{{"request_id", "agent-" + name}, {"spec", Json{{"name", name}, {"role", "helps"}}}});
    ASSERT_TRUE(made.value("ok", false)) << made.dump();
  }
  const Json created =
      here.rpc("group_create", Json{{"name", "Trip"}, {"members", Json::array({member("Planner"), member("Writer")})}});
  ASSERT_TRUE(created.value("ok", false)) << created.dump();
  const std::string id = created["result"].value("id", "");
  EXPECT_EQ(created["result"]["members"], Json::array({member("Planner"), member("Writer")}));

  const Json moved = here.rpc("agent_move", Json{{"project", project}, {"agent", "Writer"}, {"place", std::string(kPlace)}});
  ASSERT_TRUE(moved.value("ok", false)) << moved.dump() << there.errors();

  // Listed here with the member left here only.
  const Json groups = here.rpc("groups", Json::object());
  ASSERT_TRUE(groups.value("ok", false)) << groups.dump();
  ASSERT_EQ(groups["result"].size(), 1u) << groups.dump();
  EXPECT_EQ(groups["result"][0]["members"], Json::array({member("Planner")}));

  // A post that names both asks only the one here, and its answer is read here.
  const Json sent = here.rpc("group_send", Json{{"id", id}, {"text", "@Writer and @Planner: plan the day"}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  EXPECT_EQ(sent["result"]["to"], Json::array({member("Planner")}));
  EXPECT_EQ(sent["result"]["by"], "mention");
  Json read;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        read = messages(id);
        return read.value("messages", Json::array()).size() >= 2 && read.value("working", Json()) == Json::array();
      },
      60s, 50ms))
      << read.dump() << here.errors();
  const Json& posted = read["messages"];
  ASSERT_EQ(posted.size(), 2u) << read.dump();
  EXPECT_EQ(posted[0]["from"], Json());
  EXPECT_EQ(posted[0]["text"], "@Writer and @Planner: plan the day");
  EXPECT_EQ(posted[1]["from"], member("Planner"));
  EXPECT_EQ(posted[1]["text"], kAnswer);
  EXPECT_FALSE(posted[1].value("failed", false));
}

}  // namespace
}  // namespace qiv::app
