// `projects` and `sessions` through Host::call on a host over a real store.
#include "qiv/ui/chat/project_calls.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"

namespace qiv::ui {
namespace {

class ProjectCallsTest : public ::testing::Test, protected testing::ChatFixture {
 protected:
  void TearDown() override {
    if (host) host->close();
  }

  CallResult call(std::string_view method, const Json& params) { return host->call(method, params, {}, {}); }

  Project put_project(const std::string& name, std::optional<std::string> parent, int day) {
    Project p = Project::make(name, "");
    p.parent = std::move(parent);
    p.created_at = Timestamp::from_civil(2030, 1, day);
    EXPECT_TRUE(store::store_project_put(*store, p));
    return p;
  }

  // A stored conversation last written on that day of January 2030.
  void put_dated(const std::string& id, const std::string& project_id, int day,
                 const std::function<void(SessionRecord&)>& change = {}) {
    SessionRecord record = SessionRecord::make(id, project_id, CarryPolicy{}, std::nullopt);
    record.updated_at = Timestamp::from_civil(2030, 1, day);
    if (change) change(record);
    auto value = record.write_json();
    ASSERT_TRUE(value);
    ASSERT_TRUE(store::store_session_put(*store, id, project_id, *value));
  }

  // The ids of the rows, each with "*" when current and "!" when working.
  static std::vector<std::string> ids(const CallResult& rows) {
    std::vector<std::string> out;
    if (!rows) return {"error " + rows.error()};
    for (const auto& row : *rows) {
      std::string id = row.at("id").get<std::string>();
      if (row.at("current").get<bool>()) id += "*";
      if (row.contains("working")) id += row.at("working").get<bool>() ? "!" : "?";
      out.push_back(std::move(id));
    }
    return out;
  }

  std::shared_ptr<Host> host = open_host();
};

TEST_F(ProjectCallsTest, ProjectsListsTopLevelProjectsNewestFirstWithTheCurrentMarked) {
  put_project("Child", project.id, 1);
  const Project older = put_project("Older", std::nullopt, 2);
  const Project newer = put_project("Newer", std::nullopt, 3);
  auto rows = call("projects", Json::object());
  ASSERT_TRUE(rows) << rows.error();
  // The fixture's project, made now, is the oldest; a child is never listed.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{newer.id, older.id, project.id + "*"}));
  EXPECT_EQ(rows->at(0).dump(), Json({{"id", newer.id},
                                      {"name", "Newer"},
                                      {"target", ""},
                                      {"current", false},
                                      {"workspace", nullptr}})
                                    .dump());
  EXPECT_EQ(rows->at(2).at("workspace"), *project.workspace);
}

TEST_F(ProjectCallsTest, SessionsOfTheCurrentProjectOfAnotherAndOfAll) {
  const Project other = put_project("Other", std::nullopt, 1);
  put_dated("first", project.id, 5);
  put_dated("other", project.id, 9);
  put_dated("early", project.id, 2);
  put_dated("hidden", project.id, 20, [](SessionRecord& r) { r.background = true; });
  put_dated("elsewhere", other.id, 7);

  const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
      {Json::object(), {"other", "first*", "early"}},
      {Json{{"project", other.id}}, {"elsewhere"}},
      {Json{{"all", true}}, {"other", "elsewhere", "first*", "early"}},
      {Json{{"project", "nope"}}, {"error no project with id `nope`"}},
      // Only the JSON boolean asks for the general list.
      {Json{{"general", "yes"}}, {"other", "first*", "early"}},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(ids(call("sessions", params)), want) << params.dump();

  auto rows = call("sessions", Json::object());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(0).at("project_name"), "Personal");
  EXPECT_EQ(rows->at(0).at("updated_at"), "2030-01-09T00:00:00Z");
}

TEST_F(ProjectCallsTest, GeneralListKeepsPlainConversationsOfTopLevelProjects) {
  const Project child = put_project("Child", project.id, 1);
  const Project other = put_project("Other", std::nullopt, 2);
  put_dated("first", project.id, 5, [](SessionRecord& r) { r.work_item = "w1"; });
  put_dated("other", project.id, 3);
  put_dated("scoped", project.id, 4, [](SessionRecord& r) { r.execution_scope = "s"; });
  put_dated("managed", other.id, 6, [](SessionRecord& r) { r.execution_managed = true; });
  put_dated("plain", other.id, 8);
  put_dated("nested", child.id, 9);
  // The current chat's conversation is left out too once it has a work item.
  EXPECT_EQ(ids(call("sessions", Json{{"general", true}})), (std::vector<std::string>{"plain", "other"}));
}

TEST_F(ProjectCallsTest, RunningTurnsMarkTheirRowsWorking) {
  put_dated("first", project.id, 5);
  put_dated("other", project.id, 6);
  auto chat = host->current_chat();
  chat->set_running_turn(
      RunningTurn{"go", std::make_shared<runtime::harness::SteerQueue>(), runtime::CancelScope::make()});
  EXPECT_EQ(ids(call("sessions", Json::object())), (std::vector<std::string>{"other", "first*!"}));
  chat->set_running_turn(std::nullopt);
  EXPECT_EQ(ids(call("sessions", Json::object())), (std::vector<std::string>{"other", "first*"}));
}

}  // namespace
}  // namespace qiv::ui
