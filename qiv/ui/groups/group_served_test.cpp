// The group calls of the built program served with --serve, over /rpc as the
// page makes them, with two agents of the program's own project and the
// sqlite3 program reading (and planting rows in) the store it keeps.
#include <gtest/gtest.h>

#include <cctype>

#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

// Gives a test its own home directory, served program and two agents. Fields are destroyed in
// reverse order, so `stop` goes before `program`, and `program` before `home`, whose store it
// works in; keep that order when adding fields.
class ServedGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home.path() / "store");
    program = served::start(home.path(), "1");
    // Set before the first assertion: a failed ASSERT returns from SetUp at once, and the
    // fixture's destructor then still has the stopper.
    stop.emplace(program);
    // The program's first output line, waited for up to 60 s, carries the address; port 0 stands
    // for a line that gave none. The read of its error output runs just when the assertion fails,
    // so a good start does not wait for it.
    at = served::address_of(served::Program::read_line(program.out, 60s));
    ASSERT_NE(at.port, 0) << served::Program::read_line(program.err, 1s);
    location = served::hello_location(at);
    project = location.value("project", "");
    ASSERT_FALSE(project.empty()) << location.dump();
    for (const char* name : {"alpha", "beta"}) {
      const Json made = served::create_agent(at, location, name, "helps");
      // `ok` defaults to false, so a reply without it counts as a failure.
      ASSERT_TRUE(made.value("ok", false)) << made.dump();
    }
  }

  Json member(const std::string& agent) const { return Json{{"project", project}, {"agent", agent}}; }

  // The call's refusal, or what it answered when it did not refuse.
  std::string refusal(std::string_view method, const Json& params) const {
    // `ok` defaults to true here, the opposite of the setup: a reply without it comes back as
    // "answered ...", which matches none of the expected refusals and shows the whole reply in the
    // failure.
    const Json answer = served::rpc(at, method, params);
    if (answer.value("ok", true)) return "answered " + answer.dump();
    return answer.value("error", answer.dump());
  }

  // What sqlite3 prints for `sql` on the program's store, or its complaint.
  std::string sqlite(const std::string& sql) const {
    // The running program may hold the database's lock, so sqlite3 is told to wait up to 10 s
    // before it gives up. Output and errors are joined so that a comparison with "" also proves
    // that the statement worked, and a complaint shows up in the failed comparison.
    const auto ran = qiv::testing::run_program(
        "/usr/bin/sqlite3", {"-cmd", ".timeout 10000", (home.path() / "store" / "meta.db").string(), sql});
    return ran.out + ran.err;
  }

  qiv::testing::TempDir home;
  served::Program program;
  std::optional<served::StopOnExit> stop;
  served::Address at;
  Json location;
  std::string project;
};

TEST_F(ServedGroups, TheCallsRefuseWhatCannotMakeOrFeedAGroup) {
  const Json two = Json::array({member("alpha"), member("beta")});
  struct Case {
    const char* method;
    Json params;
    const char* refusal;
  };
  // alpha listed twice counts once and `nobody` is not a live agent, so both lists leave one
  // member where two are needed. The group_send case names a group that does not exist yet expects
  // the refusal about text: the text is checked before the group is looked up.
  const Case cases[] = {
      {"group_create", Json{{"name", ""}, {"members", two}}, "a group needs a name"},
      {"group_create", Json{{"name", " \t "}, {"members", two}}, "a group needs a name"},
      {"group_create", Json{{"name", "Writers"}}, "members is a list of {project, agent}"},
      {"group_create", Json{{"name", "Writers"}, {"members", Json::array({member("alpha"), member("alpha")})}},
       "a group needs two or more live agents"},
      {"group_create", Json{{"name", "Writers"}, {"members", Json::array({member("alpha"), member("nobody")})}},
       "a group needs two or more live agents"},
      {"group_send", Json{{"id", "g-x"}, {"text", "  "}}, "a message needs text"},
      {"group_messages", Json{{"id", "g-x"}}, "there is no group `g-x`"},
      // A name the group calls do not know never reaches them over /rpc.
      {"group_x", Json::object(), "unknown method `group_x`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.method, c.params), c.refusal) << c.method << " " << c.params.dump();
  }
  // Nothing refused was kept.
  const Json listed = served::rpc(at, "groups", Json::object());
  // The default is null, which differs from [], so a reply without a result fails too.
  EXPECT_EQ(listed.value("result", Json()), Json::array()) << listed.dump();
  // The store is counted as well, because the list passes over group rows it cannot read and so
  // could look empty while a row was kept.
  EXPECT_EQ(sqlite("SELECT count(*) FROM records WHERE kind='group'"), "0\n");

  // A group made of both refuses a blank rename and a blank message too.
  const Json made = served::rpc(at, "group_create", Json{{"name", "Writers"}, {"members", two}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const std::string id = made["result"].value("id", "");
  // This id exists, so the refusal can come from nothing but the blank name.
  EXPECT_EQ(refusal("group_update", Json{{"id", id}, {"name", " "}}), "a group needs a name");
  EXPECT_EQ(refusal("group_send", Json{{"id", id}, {"text", "\n"}}), "a message needs text");
  // The refused rename must have left the stored name as it was.
  EXPECT_EQ(served::rpc(at, "groups", Json::object())["result"][0].value("name", ""), "Writers");
}

TEST_F(ServedGroups, DeletingTakesEveryRowOfTheGroupReadableOrNot) {
  const Json made = served::rpc(
      at, "group_create", Json{{"name", "Writers"}, {"members", Json::array({member("alpha"), member("beta")})}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const std::string id = made["result"].value("id", "");
  ASSERT_TRUE(id.starts_with("g-")) << made.dump();
  // The scope shared by the versions of the group's rule set: for an id `g-1` it is `group-g-1`,
  // and the versions are `group-g-1@1` and `group-g-1@2`.
  const std::string rules = "group-" + id;
  // Rows that do not read, planted in the running program's store: a message
  // with no text, two versions of the group's rule set with no rules, and
  // another group that the list passes over.
  const std::string planted = sqlite(
      "INSERT INTO records(kind, id, scope, updated_at, json) VALUES "
      "('group_msg', 'm-broken', '" + id + "', '2026-01-01T00:00:00Z', '{\"id\":\"m-broken\"}'), "
      "('ruleset', '" + rules + "@1', '" + rules + "', '2026-01-01T00:00:00Z', '{\"name\":\"" + rules + "\"}'), "
      "('ruleset', '" + rules + "@2', '" + rules + "', '2026-01-01T00:00:00Z', 'not json'), "
      "('group', 'g-broken', '#groups', '2026-01-01T00:00:00Z', '{\"id\":\"g-broken\"}');");
  // sqlite3 prints nothing for an insert that worked; any text here is its complaint.
  ASSERT_EQ(planted, "");
  // Picks rows by kind, id and scope without looking into their json, so rows that do not parse
  // are found as well. `g-broken` is outside it, being another group's row. The ORDER BY keeps the
  // expected text stable.
  const std::string rows_of_the_group = "SELECT kind || ' ' || id FROM records WHERE (kind='group' AND id='" + id +
                                        "') OR (kind='group_msg' AND scope='" + id +
                                        "') OR (kind='ruleset' AND scope='" + rules + "') ORDER BY kind, id";
  // All four rows must be there first, or the empty answer after the delete would prove nothing.
  ASSERT_EQ(sqlite(rows_of_the_group),
            "group " + id + "\ngroup_msg m-broken\nruleset " + rules + "@1\nruleset " + rules + "@2\n");

  const Json deleted = served::rpc(at, "group_delete", Json{{"id", id}});
  ASSERT_TRUE(deleted.value("ok", false)) << deleted.dump();
  EXPECT_EQ(sqlite(rows_of_the_group), "");
  EXPECT_EQ(refusal("group_messages", Json{{"id", id}}), "there is no group `" + id + "`");
  // `g-broken` was not part of the delete; the list has to pass over it and still answer.
  EXPECT_EQ(served::rpc(at, "groups", Json::object()).value("result", Json()), Json::array());
}

// The planted ids are zero-padded, so their text order is their number order: i = 1 gives
// `m-0000000001001-000001`. All rows share one updated_at, which therefore cannot tell new from
// old. json('null') and json('false') store a real null and false; plain SQL strings would store
// text.
TEST_F(ServedGroups, MessagesShowTheNewest200AndNoneWorking) {
  const Json made = served::rpc(
      at, "group_create", Json{{"name", "Writers"}, {"members", Json::array({member("alpha"), member("beta")})}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const std::string id = made["result"].value("id", "");
  // 250 messages of the person's, written into the store as the program
  // writes them, their texts 1 to 250 in the order of their ids.
  ASSERT_EQ(sqlite("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
                   "INSERT INTO records(kind, id, scope, updated_at, json) SELECT 'group_msg', "
                   "printf('m-%013d-%06d', 1000 + i, i), '" + id + "', '2026-01-01T00:00:00Z', "
                   "json_object('id', printf('m-%013d-%06d', 1000 + i, i), 'group', '" + id +
                   "', 'from', json('null'), 'text', CAST(i AS TEXT), 'at_ms', 1000 + i, 'failed', json('false')) "
                   "FROM n;"),
            "");
  const Json answer = served::rpc(at, "group_messages", Json{{"id", id}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const Json& messages = answer["result"]["messages"];
  // Fatal, because the lines below index up to 199. The reply is cut to 400 characters to keep a
  // failure readable.
  ASSERT_EQ(messages.size(), 200u) << answer.dump().substr(0, 400);
  // 250 less the newest 200 leaves out texts 1 to 50, so the answer runs from 51 to 250, oldest
  // first.
  EXPECT_EQ(messages[0]["text"], "51");
  EXPECT_EQ(messages[199]["text"], "250");
  // Rows written straight into the store start no run, so no member is answering.
  EXPECT_EQ(answer["result"]["working"], Json::array());
}

TEST_F(ServedGroups, AnUpdateThatDropsAMemberDropsItsThreadAndCursor) {
  // A third agent is needed: dropping one must leave two members, the fewest a group may have.
  const Json made_gamma = served::create_agent(at, location, "gamma", "helps");
  ASSERT_TRUE(made_gamma.value("ok", false)) << made_gamma.dump();
  const Json made = served::rpc(at, "group_create",
                                Json{{"name", "Writers"},
                                     {"members", Json::array({member("alpha"), member("beta"), member("gamma")})}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const std::string id = made["result"].value("id", "");
  // Kept apart from `row` because the UPDATE needs the condition without the FROM.
  const std::string where = "WHERE kind='group' AND id='" + id + "'";
  const std::string row = "FROM records " + where;
  // The threads and cursors the members' turns would have written.
  ASSERT_EQ(sqlite("UPDATE records SET json = json_set(records.json, '$.threads', json_object('" + project +
                   "/alpha', 'c-1', '" + project + "/gamma', 'c-3'), '$.cursors', json_object('" + project +
                   "/gamma', 'm-1')) " + where + ";"),
            "");
  // A missing value prints as a bare newline and an error begins with a letter, so the size and
  // first-digit checks make sure a number was read before it is compared later.
  const std::string updated_before = sqlite("SELECT json_extract(records.json, '$.updated_ms') " + row + ";");
  ASSERT_TRUE(updated_before.size() > 1 && std::isdigit(static_cast<unsigned char>(updated_before[0])))
      << updated_before;

  const Json dropped = served::rpc(
      at, "group_update", Json{{"id", id}, {"members", Json::array({member("alpha"), member("beta")})}});
  ASSERT_TRUE(dropped.value("ok", false)) << dropped.dump();
  // gamma had a thread and a cursor, alpha just a thread: what stays is alpha's `c-1` and an empty
  // cursors object, not a missing one.
  EXPECT_EQ(sqlite("SELECT json_extract(records.json, '$.threads') || ' ' || json_extract(records.json, '$.cursors') " + row + ";"),
            "{\"" + project + "/alpha\":\"c-1\"} {}\n");
  // Changing the members must not move updated_ms.
  EXPECT_EQ(sqlite("SELECT json_extract(records.json, '$.updated_ms') " + row + ";"), updated_before);
  EXPECT_EQ(sqlite("SELECT json_array_length(records.json, '$.members') " + row + ";"), "2\n");
}

}  // namespace
}  // namespace qiv::ui
