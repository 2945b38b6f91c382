// `projects` and `sessions` through Host::call on a host over a real store.
#include "qiv/ui/chat/project_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "qiv/core/utf8.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/chat/attention.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/host/call_reads.hpp"

namespace qiv::ui {
namespace {

// Drives the project and session calls through a host over a real store and checks answers,
// published events and stored rows. Tests seed the store directly with put_project and put_dated,
// call by method name, and reduce answers to short texts with ids or where, so one table can
// expect successes and refusals alike. The cases of a table mostly share one host and run in
// order, so a row may depend on the chat an earlier row left current. A test that needs another
// host hook closes the host, sets the hook and opens a new one.
class ProjectCallsTest : public ::testing::Test, protected testing::ChatFixture {
 protected:
  // Runs even when a failed ASSERT ended the test body early. The check lets it pass when there is
  // no host to close.
  void TearDown() override {
    if (host) host->close();
  }

  // Goes through the host by method name, not to host_open_project and its like directly, so what
  // the named row adds, such as marking items seen, is tested with it.
  CallResult call(std::string_view method, const Json& params) { return host->call(method, params, {}, {}); }

  // Writes the project past the checks of add_project, which lets a test make a child project and
  // choose the creation day. Lists go newest first by that day, so day 3 comes before day 2.
  // Without a parent the project is top-level. The copy returned carries the id the tests pass on
  // to the calls.
  Project put_project(const std::string& name, std::optional<std::string> parent, int day) {
    Project p = Project::make(name, "");
    p.parent = std::move(parent);
    p.created_at = Timestamp::from_civil(2030, 1, day);
    // EXPECT and not ASSERT, because a fatal gtest assertion can stand only in a function that
    // returns void.
    EXPECT_TRUE(store::store_project_put(*store, p));
    return p;
  }

  // A stored conversation last written on that day of January 2030.
  void put_dated(const std::string& id, const std::string& project_id, int day,
                 const std::function<void(SessionRecord&)>& change = {}) {
    SessionRecord record = SessionRecord::make(id, project_id, CarryPolicy{}, std::nullopt);
    record.updated_at = Timestamp::from_civil(2030, 1, day);
    // Runs after the date is set, so a change may replace updated_at as well; the test of chats
    // within one second does that to add a fraction.
    if (change) change(record);
    auto value = record.write_json();
    // A failed ASSERT leaves this helper only. The test that called it goes on, with the failure
    // recorded.
    ASSERT_TRUE(value);
    ASSERT_TRUE(store::store_session_put(*store, id, project_id, *value));
  }

  // The ids of the rows, each with "*" when current and "!" when working.
  static std::vector<std::string> ids(const CallResult& rows) {
    std::vector<std::string> out;
    // A failed call becomes a list of one text, so a table of expected ids can also hold {"error
    // no project with id `nope`"}.
    if (!rows) return {"error " + rows.error().full_text()};
    for (const auto& row : *rows) {
      std::string id = row.at("id").get<std::string>();
      if (row.at("current").get<bool>()) id += "*";
      // The field is read only when the row has it. A false value would print "?", so an expected
      // id with no mark also asserts that the field is absent.
      if (row.contains("working")) id += row.at("working").get<bool>() ? "!" : "?";
      out.push_back(std::move(id));
    }
    return out;
  }

  // "<session> in <project name>" of a switch's answer; the error otherwise.
  // A session the engine made is "new-1", "new-2"... in the order met.
  std::string where(const CallResult& r) {
    if (!r) return "error " + r.error().full_text();
    std::string id = r->at("session").at("id").get<std::string>();
    // Tells a generated id by its shape: 36 characters with hyphens at positions 8 and 13, as in a
    // UUID. Ids chosen by the tests, such as "first", are shorter and are shown as they stand.
    if (id.size() == 36 && id[8] == '-' && id[13] == '-') {
      // The number is worked out before the insertion, so the first id met gets 1 and not 2. For
      // an id met before, try_emplace keeps the entry it has, and the old label comes back.
      id = made_.try_emplace(id, "new-" + std::to_string(made_.size() + 1)).first->second;
    }
    return id + " in " + r->at("project").at("name").get<std::string>();
  }

  // A waiting item of that chat in that project.
  static Json waiting_item(const std::string& id, const std::string& kind, const std::string& project_id,
                           const std::string& chat) {
    // The tests vary the kind and the chat: taking up a chat clears its finished and failed items
    // and leaves its questions. The other values are filler that makes the item complete.
    return Json{{"id", id},    {"kind", kind},  {"project", project_id}, {"chat", chat},
                {"title", "t"}, {"place", "p"}, {"line", "l"},           {"at_ms", 1}};
  }

  // The ids of the project's items marked cleared, each by nobody, sorted.
  std::vector<std::string> cleared_in(const std::string& project_id) {
    std::vector<std::string> out;
    // Reads the marks back from the store, so it shows what the host has written down and not what
    // it merely answered.
    auto marks = store::store_record_list(*store, kAttentionClearedKind, project_id);
    EXPECT_TRUE(marks);
    if (!marks) return out;
    for (const auto& m : *marks) {
      EXPECT_TRUE(m.at("by").is_null());
      out.push_back(m.at("id").get<std::string>());
    }
    // Makes the expected lists independent of the order the store returns: "broke" stands before
    // "done" whichever was marked first.
    std::sort(out.begin(), out.end());
    return out;
  }

  // How many {"kind": "attention"} the host has published.
  std::size_t attention_events() {
    std::size_t n = 0;
    const auto events = host->event_hub().events_after(0);
    // The comparison adds 1 or 0. The count covers everything since sequence 0, so tests compare
    // it before and after a call and expect no fixed number.
    for (const auto& e : events.value()) n += e->value("kind", "") == "attention";
    return n;
  }

  // Initialised after the fixture base, whose parts it is opened over, and before the test body
  // runs. A hook set in the body therefore reaches only a host opened later, which is why some
  // tests close this one and assign a new one.
  std::shared_ptr<Host> host = open_host();

 private:
  // Generated session id to its label, kept for the whole test. A session met again reads the
  // same, which lets a table expect "new-1 in Empty" twice and so prove that no second session was
  // made.
  std::map<std::string, std::string> made_;
};

// One row differs from the name of the test: add_project without a name or a path has nothing to
// look up, so it is Refused and not NotFound.
TEST_F(ProjectCallsTest, WhatACallAsksForAndIsNotThereFailsAsNotFoundWithItsSentence) {
  const struct {
    std::string_view method;
    Json params;
    UiErrorKind kind;
    std::string shown;
  } cases[] = {
      {"sessions", Json{{"project", "p-none"}}, UiErrorKind::NotFound, "no project with id `p-none`"},
      {"open_project", Json{{"id", "p-none"}}, UiErrorKind::NotFound, "no project with id `p-none`"},
      {"new_session", Json{{"project", "p-none"}}, UiErrorKind::NotFound, "no project with id `p-none`"},
      {"open_session", Json{{"id", "s-none"}}, UiErrorKind::NotFound, "no session matches `s-none`"},
      {"transcript", Json{{"session", "s-none"}}, UiErrorKind::NotFound, "no session `s-none`"},
      {"add_project", Json::object(), UiErrorKind::Refused, "a project needs a name"},
  };
  for (const auto& c : cases) {
    const CallResult answer = call(c.method, c.params);
    EXPECT_THAT(answer, qiv::testing::FailsWith(c.kind)) << c.method;
    // The error may be read only when the call failed. A call that wrongly succeeds has been
    // reported by the matcher above, and the loop goes on to the next row.
    if (!answer) {
      EXPECT_EQ(answer.error().full_text(), c.shown) << c.method;
    }
  }
}

TEST_F(ProjectCallsTest, ProjectsListsTopLevelProjectsNewestFirstWithTheCurrentMarked) {
  put_project("Child", project.id, 1);
  const Project older = put_project("Older", std::nullopt, 2);
  const Project newer = put_project("Newer", std::nullopt, 3);
  auto rows = call("projects", Json::object());
  ASSERT_TRUE(rows) << rows.error();
  // The fixture's project, made now, is the oldest; a child is never listed.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{newer.id, older.id, project.id + "*"}));
  // Comparing the dumps pins the whole row, so a field added or dropped fails here. A project
  // without a folder shows null for `workspace`; the field is not left out.
  EXPECT_EQ(
      rows->at(0).dump(),
      Json({{"id", newer.id}, {"name", "Newer"}, {"target", ""}, {"current", false}, {"workspace", nullptr}}).dump());
  EXPECT_EQ(rows->at(2).at("workspace"), *project.workspace);
}

TEST_F(ProjectCallsTest, SessionsOfTheCurrentProjectOfAnotherAndOfAll) {
  const Project other = put_project("Other", std::nullopt, 1);
  put_dated("first", project.id, 5);
  put_dated("other", project.id, 9);
  put_dated("early", project.id, 2);
  // Has the latest day of all and still appears in no expected list, because a background session
  // is left out before the order matters.
  put_dated("hidden", project.id, 20, [](SessionRecord& r) { r.background = true; });
  put_dated("elsewhere", other.id, 7);

  // Rows follow the day, not the order of writing: 5, 9, 2 come out as 9, 5, 2. With `all` the
  // projects are merged into one order, 9, 7, 5, 2, and the star stays on `first`, the session of
  // the current chat.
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

// Gives one session each trait that takes it off the general list: a work item, an execution
// scope, a managed execution, and a project that has a parent. What is left is `plain` (day 8) and
// `other` (day 3), from two different projects, so the list is not bound to the current one.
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
  auto chat = host->chats().current();
  // The turn is only set on the chat and no engine runs it, so the mark depends on running_turn
  // alone. The row keeps its place: `first` (day 5) stays behind `other` (day 6) while it works.
  chat->set_running_turn(
      RunningTurn{"go", std::make_shared<runtime::harness::SteerQueue>(), runtime::CancelScope::make()});
  EXPECT_EQ(ids(call("sessions", Json::object())), (std::vector<std::string>{"other", "first*!"}));
  chat->set_running_turn(std::nullopt);
  EXPECT_EQ(ids(call("sessions", Json::object())), (std::vector<std::string>{"other", "first*"}));
}


TEST_F(ProjectCallsTest, OpenAndNewSessionMoveTheCurrentChat) {
  const Project child = put_project("Child", project.id, 1);
  const Project other = put_project("Other", std::nullopt, 2);
  put_dated("abc1", project.id, 3);
  put_dated("abc2", project.id, 4);
  put_dated("elsewhere", other.id, 5);
  struct Case {
    std::string method;
    Json params;
    std::string want;
  };
  // The rows are one walk, each starting where the last left the chat. A beginning must fit
  // exactly one id: `oth` fits `other`, while `abc` fits both abc1 and abc2 and is refused in the
  // same words as `zzz`, which fits none. After `elsewhere` the current project is Other, so
  // new_session without a project starts there. A child project's id is refused like an unknown
  // one.
  const std::vector<Case> cases = {
      {"open_session", {{"id", "oth"}}, "other in Personal"},
      {"open_session", {{"id", "abc"}}, "error no session matches `abc`"},
      {"open_session", {{"id", "zzz"}}, "error no session matches `zzz`"},
      {"open_session", {{"id", "else"}}, "elsewhere in Other"},
      {"new_session", Json::object(), "new-1 in Other"},
      {"new_session", {{"project", "nope"}}, "error no project with id `nope`"},
      {"new_session", {{"project", child.id}}, "error no project with id `" + child.id + "`"},
      {"new_session", {{"project", project.id}}, "new-2 in Personal"},
      {"open_session", {{"id", "first"}}, "first in Personal"},
      // The session shown: nothing moves, nothing is published.
      {"open_session", {{"id", "fir"}}, "first in Personal"},
  };
  for (const auto& c : cases) {
    // Taken anew in each round, so the difference below is what this one call published.
    const std::size_t published = host->event_hub().events_after(0)->size();
    const CallResult r = call(c.method, c.params);
    EXPECT_EQ(where(r), c.want) << c.method << " " << c.params.dump();
    const std::size_t after = host->event_hub().events_after(0)->size();
    // A move publishes the summary and the working list, and an opened
    // session the waiting list too; a refusal nothing.
    const bool moved = r && c.params.value("id", "") != "fir";
    const std::size_t events = !moved ? 0u : c.method == "open_session" ? 3u : 2u;
    EXPECT_EQ(after - published, events) << c.method << " " << c.params.dump();
    // The host's current project follows the chat.
    auto current = chat_project(*host);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, host->chats().current()->view().project);
  }
  // The walk ended on `first`, so the star is back on Personal. Child stays out of the list, and
  // the refused calls added no project.
  EXPECT_EQ(ids(call("projects", Json::object())), (std::vector<std::string>{other.id, project.id + "*"}));
}

TEST_F(ProjectCallsTest, GoingToAProjectTakesUpItsLatestSession) {
  const Project other = put_project("Other", std::nullopt, 2);
  const Project empty = put_project("Empty", std::nullopt, 3);
  put_dated("older", other.id, 5);
  put_dated("latest", other.id, 6);
  put_dated("hidden", other.id, 7, [](SessionRecord& r) { r.background = true; });
  struct Case {
    std::string method;
    Json params;
    std::string want;
  };
  // `hidden` is the newest of Other's sessions but runs in the background, so `latest` (day 6) is
  // taken up. open_project wants the whole id and refuses its first four characters;
  // switch_project trims its text and accepts the beginning of an id. Personal was left on `first`
  // and comes back on `other`: the session written last counts, not the one shown last.
  const std::vector<Case> cases = {
      {"open_project", {{"id", other.id}}, "latest in Other"},
      {"open_project", {{"id", other.id.substr(0, 4)}}, "error no project with id `" + other.id.substr(0, 4) + "`"},
      {"open_project", {{"id", empty.id}}, "new-1 in Empty"},
      // The current project keeps the current session.
      {"switch_project", {{"name", " Empty "}}, "new-1 in Empty"},
      {"switch_project", {{"name", other.id.substr(0, 6)}}, "latest in Other"},
      {"switch_project", {{"name", "Personal"}}, "other in Personal"},
      {"switch_project", {{"name", "Fresh"}}, "new-2 in Fresh"},
  };
  for (const auto& c : cases) EXPECT_EQ(where(call(c.method, c.params)), c.want) << c.method << " " << c.params.dump();
}

// Two chats changed within one second, one of them at the whole second: the
// list and the chat a project opens on follow the time, which the texts'
// own order inverts ("…07Z" after "…07.5Z", ".5Z" after ".55Z"). Written
// newest first, so that the order of writing alone cannot pass for it.
TEST_F(ProjectCallsTest, SessionsAndTheLatestFollowTheTimeWithinOneSecond) {
  const Project other = put_project("Other", std::nullopt, 2);
  const std::vector<std::pair<std::string, std::uint32_t>> rows = {
      {"more", 550'000'000}, {"half", 500'000'000}, {"whole", 0}};
  for (const auto& [id, nanos] : rows) {
    put_dated(id, other.id, 5,
              [&](SessionRecord& r) { r.updated_at = Timestamp::from_civil(2030, 1, 5, 0, 0, 7, nanos); });
    // The row's own time column, as the store stamps it when written then.
    const std::string at = format_rfc3339(Timestamp::from_civil(2030, 1, 5, 0, 0, 7, nanos)).value();
    // Asserted, because if the update failed the row would keep the time of the put, and the order
    // checked below would rest on that.
    ASSERT_TRUE(store->with_connection([&](store::Connection& conn) {
      return conn.exec("UPDATE sessions SET updated_at='" + at + "' WHERE id='" + id + "'");
    }));
  }
  // In falling order as text the three would read whole, half, more, because `Z` sorts after both
  // `.` and a digit. By time they are 7.55, 7.5 and 7 seconds, the exact reverse.
  EXPECT_EQ(ids(call("sessions", Json{{"project", other.id}})), (std::vector<std::string>{"more", "half", "whole"}));
  EXPECT_EQ(where(call("open_project", Json{{"id", other.id}})), "more in Other");
}

TEST_F(ProjectCallsTest, AddProjectReusesFoldersAndNamesNewOnesUniquely) {
  namespace fs = std::filesystem;
  // Both folders end in `site`, so the names taken from them clash, and the second project has to
  // get another one.
  const fs::path a = dir.path() / "a" / "site";
  const fs::path b = dir.path() / "b" / "site";
  const fs::path c = dir.path() / "c";
  for (const auto& folder : {a, b, c}) fs::create_directories(folder);
  std::ofstream(dir.path() / "file.txt") << "x";
  // Dated in 2030, `first` becomes the latest session of Personal. Without this the rows that go
  // to Personal would answer `other`, as in the test of the latest session.
  put_dated("first", project.id, 5);
  struct Case {
    Json params;
    std::string want;
  };
  // Without a name the last part of the folder serves: a gives `site`, and b gives `site 2`
  // because `site` is taken. Paths are resolved before they are compared, so work/../work is
  // Personal's folder and the name Ignored goes unused. A taken name gets a number when it comes
  // with a new folder (Personal 2), but without a folder it goes to the project that has it
  // (Personal).
  const std::vector<Case> cases = {
      {{{"name", " "}, {"path", " "}}, "error a project needs a name"},
      {{{"name", "x"}, {"path", (dir.path() / "file.txt").string()}},
       "error " + (dir.path() / "file.txt").string() + " is not a folder"},
      {{{"name", "x"}, {"path", (dir.path() / "none").string()}},
       "error " + (dir.path() / "none").string() + " is not a folder"},
      {{{"path", a.string()}}, "new-1 in site"},
      {{{"path", " " + b.string() + " "}}, "new-2 in site 2"},
      // A folder some project has goes to it, whatever the name.
      {{{"name", "Ignored"}, {"path", (dir.path() / "work" / "..").string() + "/work"}}, "first in Personal"},
      {{{"name", "Personal"}, {"path", c.string()}}, "new-3 in Personal 2"},
      {{{"name", "Personal"}}, "first in Personal"},
      {{{"name", "Only name"}}, "new-4 in Only name"},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(where(call("add_project", params)), want) << params.dump();
  auto listed = store::store_project_list(*store);
  ASSERT_TRUE(listed);
  std::map<std::string, std::optional<std::string>> folders;
  for (const auto& p : *listed) folders[p.name] = p.workspace;
  // Folders are stored in canonical form, so the expected path is made canonical too; the
  // temporary directory may itself lie behind a symbolic link.
  EXPECT_EQ(folders["site"], fs::canonical(a).string());
  EXPECT_EQ(folders["site 2"], fs::canonical(b).string());
  EXPECT_EQ(folders["Only name"], std::nullopt);
  // Ask with contains, since operator[] would insert the very name it looks for.
  EXPECT_FALSE(folders.contains("Ignored"));
  EXPECT_FALSE(folders.contains("x"));
}

TEST_F(ProjectCallsTest, AWorkingChatCarriesOnInTheBackgroundAndIsTakenUpAgain) {
  // The pointer is kept to compare identity later: coming back must give this same chat object,
  // with its turn, and not a second chat on the same session.
  auto working = host->chats().current();
  working->set_running_turn(
      RunningTurn{"go", std::make_shared<runtime::harness::SteerQueue>(), runtime::CancelScope::make()});
  EXPECT_EQ(where(call("open_session", {{"id", "other"}})), "other in Personal");
  EXPECT_NE(host->chats().current(), working);
  EXPECT_EQ(ids(call("sessions", Json::object())).size(), 2u);
  // The chat left behind is no longer current and still counts as working.
  EXPECT_EQ(working_list(*host).size(), 1u);
  EXPECT_EQ(where(call("open_session", {{"id", "first"}})), "first in Personal");
  EXPECT_EQ(host->chats().current(), working);
  EXPECT_EQ(opens.load(), 2);  // the first chat and "other" only
  // No engine will end this turn, so the test takes it away before TearDown closes the host.
  working->set_running_turn(std::nullopt);
}

TEST_F(ProjectCallsTest, RenameAndFolderOfProjectsWhileTheChatIsIdle) {
  namespace fs = std::filesystem;
  const Project child = put_project("Child", project.id, 1);
  const Project other = put_project("Other", std::nullopt, 2);
  const fs::path folder = dir.path() / "moved";
  fs::create_directories(folder);
  std::ofstream(dir.path() / "file.txt") << "x";
  const std::string file = (dir.path() / "file.txt").string();
  struct Case {
    std::string method;
    Json params;
    std::string want;  // the current project's name and folder, or the error
  };
  const std::string work = *project.workspace;
  // The rows show the order of the checks: an empty name first, then a name already taken, then
  // the id. So the unknown id `nope` is refused for the name Other, and for the free name New it
  // is refused for the id. Keeping its own name is no clash. The answer shows the current project
  // even when another was changed, which is why renaming Other answers Home.
  const std::vector<Case> cases = {
      {"rename_project", {{"id", project.id}, {"name", "  "}}, "error a project needs a name"},
      {"rename_project", {{"id", project.id}, {"name", "Other"}}, "error a project named Other already exists"},
      {"rename_project", {{"id", "nope"}, {"name", "Other"}}, "error a project named Other already exists"},
      {"rename_project", {{"id", "nope"}, {"name", "New"}}, "error no project with id `nope`"},
      {"rename_project", {{"id", child.id}, {"name", "New"}}, "error no project with id `" + child.id + "`"},
      {"rename_project", {{"id", project.id}, {"name", "Personal"}}, "Personal " + work},
      {"rename_project", {{"id", project.id}, {"name", " Home "}}, "Home " + work},
      {"rename_project", {{"id", other.id}, {"name", "Elsewhere"}}, "Home " + work},
      {"project_folder", {{"id", project.id}, {"path", file}}, "error " + file + " is not a folder"},
      {"project_folder", {{"id", "nope"}, {"path", folder.string()}}, "error no project with id `nope`"},
      {"project_folder", {{"id", project.id}, {"path", folder.string()}}, "Home " + fs::canonical(folder).string()},
      {"project_folder", {{"id", other.id}, {"path", work}}, "Home " + fs::canonical(folder).string()},
  };
  for (const auto& c : cases) {
    const CallResult r = call(c.method, c.params);
    const std::string got =
        r ? r->at("project").at("name").get<std::string>() + " " + r->at("project").at("workspace").get<std::string>()
          : "error " + r.error().full_text();
    EXPECT_EQ(got, c.want) << c.method << " " << c.params.dump();
    auto current = chat_project(*host);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->name, r ? r->at("project").at("name").get<std::string>() : current->name);
  }
  // The answers above showed only the current project, so the changes made to Other have to be
  // read from the store.
  auto stored = store::store_project_get(*store, other.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->name, "Elsewhere");
  EXPECT_EQ((*stored)->workspace, fs::canonical(work).string());

  // A running turn in the current chat blocks the rename as a whole, and the refusal names both
  // ways out: wait for the turn or stop it.
  host->chats().current()->set_running_turn(
      RunningTurn{"go", std::make_shared<runtime::harness::SteerQueue>(), runtime::CancelScope::make()});
  EXPECT_EQ(call("rename_project", {{"id", project.id}, {"name", "Busy"}}).error(),
            "the agent is working; wait for the turn to finish or stop it");
  host->chats().current()->set_running_turn(std::nullopt);
}

// A project's name is bounded as a group's is, and so is a chat's title
// once its white space is collapsed: one past the bound is refused, not
// cut, and neither keeps a control character (the direction controls, the
// line and paragraph separators and the byte order mark included), by any
// of the host's doors. The joiners and marks of scripts and emoji stay.
TEST_F(ProjectCallsTest, NamesAndTitlesKeepTheirBoundsAndNoControlCharacters) {
  const std::string name_rule = "error a project's name is at most 80 characters, without control characters";
  const std::string title_rule = "error a chat's title is at most 80 characters, without control characters";
  // A single picture on the screen, but three code points and eleven bytes. The bound counts code
  // points, so 77 letters before it make 80 and pass, and 78 make 81 and fail.
  const std::string woman_coding = "\U0001F469\u200D\U0001F4BB";  // three characters
  std::string wide;
  // 240 bytes in 80 characters, so a bound that counted bytes would wrongly refuse it.
  for (int i = 0; i < 80; ++i) wide += "\u65e5";
  struct Case {
    const char* label;
    std::string text;
    std::string name;   // the name renamed to and added, or the error
    std::string title;  // the title stored, or the error
  };
  // Each text is tried as a name and as a title, and the two differ in white space only. A title
  // is collapsed before it is checked: 40 letters, two spaces and 39 letters are 81 characters as
  // a name, refused, and 80 as a title, kept. Likewise a tab or a line separator turns into a
  // space in a title and spoils a name. The byte order mark is not white space, so both refuse it.
  const std::vector<Case> cases = {
      {"empty", "", "error a project needs a name", "first title"},
      {"one character", "a", "a", "a"},
      {"80 characters", std::string(80, 'n'), std::string(80, 'n'), std::string(80, 'n')},
      {"81 characters", std::string(81, 't'), name_rule, title_rule},
      {"255 characters", std::string(255, 't'), name_rule, title_rule},
      {"10,000 characters", std::string(10'000, 't'), name_rule, title_rule},
      {"80 characters of three bytes", wide, wide, wide},
      {"80 characters ending in a joined emoji", std::string(77, 'j') + woman_coding,
       std::string(77, 'j') + woman_coding, std::string(77, 'j') + woman_coding},
      {"81 characters ending in a joined emoji", std::string(78, 'j') + woman_coding, name_rule, title_rule},
      {"80 characters with a joiner and a mark", std::string(77, 'm') + "\u200Ce\u0301",
       std::string(77, 'm') + "\u200Ce\u0301", std::string(77, 'm') + "\u200Ce\u0301"},
      {"81 characters, white space collapsed to 80", std::string(40, 'w') + "  " + std::string(39, 'w'),
       name_rule, std::string(40, 'w') + " " + std::string(39, 'w')},
      {"line separator", "Trip\u2028Notes", name_rule, "Trip Notes"},
      {"paragraph separator", "Trip\u2029Notes", name_rule, "Trip Notes"},
      {"byte order mark", "\uFEFFTrip", name_rule, title_rule},
      {"80 characters with a line separator", std::string(40, 's') + "\u2028" + std::string(39, 's'), name_rule,
       std::string(40, 's') + " " + std::string(39, 's')},
      {"NUL", std::string("Trip\0Notes", 10), name_rule, title_rule},
      {"ESC", "Trip \x1b[31mNotes", name_rule, title_rule},
      {"DEL", "Trip\x7fNotes", name_rule, title_rule},
      {"C1 control", "Trip\xc2\x9bNotes", name_rule, title_rule},
      {"right-to-left override", "Trip \u202Eseton", name_rule, title_rule},
      {"right-to-left isolate", "\u2067Trip\u2069", name_rule, title_rule},
      {"left-to-right mark", "Trip\u200ENotes", name_rule, title_rule},
      {"10,000 characters after an override", "\u202E" + std::string(9'999, 't'), name_rule, title_rule},
      {"a tab, white space in a title", "Trip\tNotes", name_rule, "Trip Notes"},
  };
  const auto outcome = [](const CallResult& r, const std::function<std::string(const Json&)>& value) {
    return r ? value(*r) : "error " + r.error().full_text();
  };
  const auto project_name = [](const Json& view) { return view.at("project").at("name").get<std::string>(); };
  // The first case sends an empty title, which leaves the title as it is. One is stored beforehand
  // so that there is something to find unchanged.
  SessionRecord titled = stored("first");
  titled.title = "first title";
  auto written = titled.write_json();
  ASSERT_TRUE(written);
  ASSERT_TRUE(store::store_session_put(*store, "first", project.id, *written));
  for (const auto& c : cases) {
    // Failures are named by the label, because the texts themselves may hold control characters or
    // run to 10,000 letters.
    SCOPED_TRACE(c.label);
    const std::string current = chat_project(*host)->id;
    EXPECT_EQ(outcome(call("rename_project", {{"id", current}, {"name", c.text}}), project_name), c.name);
    // By now an accepted name belongs to the current project, so adding it without a folder, and
    // switching to it below, go to that project and make no second one.
    EXPECT_EQ(outcome(call("add_project", {{"name", c.text}}), project_name), c.name);
    if (!c.text.empty()) {
      EXPECT_EQ(outcome(call("switch_project", {{"name", c.text}}), project_name), c.name);
    }
    const std::string session = host->chats().current()->session_id();
    const CallResult renamed = call("rename_session", {{"title", c.text}});
    // On success the title is read from the store, under the session id noted before the call, so
    // the check covers what was kept and not what was answered.
    EXPECT_EQ(outcome(renamed, [&](const Json&) { return stored(session).title; }), c.title);
  }
  // The chat's commands are doors to the same names.
  const auto said = [&](const std::string& line) {
    // A refused command is still a successful call, with the refusal as text in the first block of
    // its report. Putting "error " in front lets it be compared with the same two rules.
    return outcome(call("command", {{"line", line}}),
                   [](const Json& reply) { return "error " + reply["report"]["blocks"][0].value("text", ""); });
  };
  EXPECT_EQ(said("/rename Trip \u202Eseton"), title_rule);
  EXPECT_EQ(said("/rename " + std::string(81, 'r')), title_rule);
  EXPECT_EQ(said("/rename \uFEFFTrip"), title_rule);
  EXPECT_EQ(said("/project " + std::string(81, 'p')), name_rule);
  EXPECT_EQ(said("/project Trip\x1b[31m"), name_rule);
  // A refused name made no project.
  auto projects = top_level_projects(*store);
  ASSERT_TRUE(projects);
  // Counts characters, as the rule does; by bytes the accepted name of 80 three-byte characters
  // would fail. The message shows the beginning of the name only.
  for (const auto& p : *projects) EXPECT_LE(utf8::char_count(p.name), 80u) << p.name.substr(0, 40);
}

TEST_F(ProjectCallsTest, TheHostFollowsTheCurrentProjectAndTellsItsCallback) {
  // The callback is handed over when a host opens, so the running one is closed before
  // project_changed is set and a new one opened.
  host->close();
  std::vector<std::string> told;
  project_changed = [&](const Project& p) { told.push_back(p.name + " " + p.id.substr(0, 4)); };
  host = open_host();
  const Project other = put_project("Other", std::nullopt, 2);
  put_dated("elsewhere", other.id, 5);
  // Makes a held chat the one shown, so that the switch below has something to clear.
  host->held_chats().set_current("held-elsewhere");

  EXPECT_EQ(where(call("switch_project", {{"name", "Other"}})), "elsewhere in Other");
  // The window shows this runtime's chat again.
  EXPECT_FALSE(host->held_chats().current());
  EXPECT_EQ(chat_project(*host)->id, other.id);
  // Renaming the current project tells it; renaming another does not.
  ASSERT_TRUE(call("rename_project", {{"id", other.id}, {"name", "Renamed"}}));
  ASSERT_TRUE(call("rename_project", {{"id", project.id}, {"name", "Home"}}));
  EXPECT_EQ(chat_project(*host)->name, "Renamed");
  // Going back to the session shown, or staying in a project, tells nothing.
  ASSERT_TRUE(call("open_session", {{"id", "elsewhere"}}));
  ASSERT_TRUE(call("new_session", Json::object()));
  EXPECT_EQ(where(call("open_session", {{"id", "first"}})), "first in Home");
  // Three entries and no more: the switch to Other, its new name, and the return to the first
  // project, told under the name it was given while another was current.
  EXPECT_EQ(told, (std::vector<std::string>{"Other " + other.id.substr(0, 4), "Renamed " + other.id.substr(0, 4),
                                            "Home " + project.id.substr(0, 4)}));
}

TEST_F(ProjectCallsTest, ASessionWhoseProjectIsGoneOpensInTheCurrentProject) {
  // No project with this id is stored. The session must open all the same, and the host stays in
  // the project it was in.
  put_dated("orphan", "removed-project", 4);
  EXPECT_EQ(where(call("open_session", {{"id", "orph"}})), "orphan in Personal");
  EXPECT_EQ(chat_project(*host)->id, project.id);
  EXPECT_EQ(host->chats().current()->session_id(), "orphan");
}

TEST_F(ProjectCallsTest, OpeningASessionMarksItsFinishedAndFailedItemsSeen) {
  host->close();
  pending_attention = [&](Host&) {
    // Three items belong to `other`, and of these the question must stay. `mine` belongs to a
    // different chat. The last lacks most fields, the kind among them, and must be passed over
    // without keeping the others from being marked.
    return std::vector<Json>{waiting_item("done", "finished", project.id, "other"),
                             waiting_item("ask", "question", project.id, "other"),
                             waiting_item("broke", "failed", project.id, "other"),
                             waiting_item("mine", "finished", project.id, "first"),
                             Json{{"id", "unreadable"}, {"chat", "other"}}};
  };
  host = open_host();
  const auto cleared = [&] { return cleared_in(project.id); };
  // The session shown is not taken up again.
  ASSERT_TRUE(call("open_session", {{"id", "first"}}));
  // `mine` is a finished item of this very chat and stays unmarked, because going to the session
  // already shown does nothing.
  EXPECT_TRUE(cleared().empty());
  const std::size_t before = attention_events();
  ASSERT_TRUE(call("open_session", {{"id", "other"}}));
  EXPECT_EQ(cleared(), (std::vector<std::string>{"broke", "done"}));
  // The pages reload their waiting lists.
  EXPECT_EQ(attention_events(), before + 1);
}

// Going to a project shows its chat, so that chat's finished and failed
// work counts as seen, and every page reads its waiting list again, also
// when the chat shown stays; a switch that fails tells nobody.
TEST_F(ProjectCallsTest, GoingToAProjectMarksItsChatsFinishedAndFailedItemsSeen) {
  host->close();
  const Project other = put_project("Other", std::nullopt, 2);
  // The only session of Other, so going to that project is sure to show the chat the items belong
  // to.
  put_dated("latest", other.id, 6);
  pending_attention = [&](Host&) {
    return std::vector<Json>{waiting_item("done", "finished", other.id, "latest"),
                             waiting_item("ask", "question", other.id, "latest"),
                             waiting_item("broke", "failed", other.id, "latest")};
  };
  host = open_host();
  std::size_t events = attention_events();
  EXPECT_FALSE(call("open_project", {{"id", "no-such-project"}}));
  EXPECT_EQ(attention_events(), events);
  EXPECT_EQ(where(call("open_project", {{"id", other.id}})), "latest in Other");
  EXPECT_EQ(cleared_in(other.id), (std::vector<std::string>{"broke", "done"}));
  EXPECT_EQ(attention_events(), ++events);
  EXPECT_EQ(where(call("switch_project", {{"name", "Other"}})), "latest in Other");
  // The project is current already and its items are marked, yet one more event is expected: the
  // pages are told each time the person goes there, whether or not anything new was cleared.
  EXPECT_EQ(attention_events(), ++events);
}

}  // namespace
}  // namespace qiv::ui
