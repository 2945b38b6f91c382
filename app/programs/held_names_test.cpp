// The name of a project another computer holds a chat of: what the computer
// that sends it calls it is bounded there as a name the person gives is.
// Here a project whose stored name came before those bounds (written in
// the store as an older program could have left it) is held there: a name
// with a control character or past 80 characters is refused in the bound's
// words (after the name of the computer that refused it) and makes nothing
// there; one of 80 characters ending in an emoji sequence is taken whole.
#include "app/programs/copies.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::app {
namespace {

constexpr std::string_view kNameRule = "a project's name is at most 80 characters, without control characters";

class HeldNames : public ProgramsWithProject {
 protected:
  // Both programs linked, with the project "trip" here, current.
  void linked_with_trip() {
    start_both();
    ASSERT_FALSE(HasFatalFailure());
    link();
    ASSERT_FALSE(HasFatalFailure());
    add_project("trip", {{"notes.md", "Day one: the coast.\n"}});
  }

  // The id of the project `name` of `program`; empty when there is none.
  static std::string project_id(const ServedProgram& program, const std::string& name) {
    const Json listed = program.rpc("projects", Json::object());
    for (const Json& row : listed.value("result", Json::array())) {
      if (row.value("name", "") == name) return row.value("id", "");
    }
    return "";
  }

  // The names of the projects of `program`.
  static Texts project_names(const ServedProgram& program) {
    Texts names;
    const Json listed = program.rpc("projects", Json::object());
    for (const Json& row : listed.value("result", Json::array())) names.push_back(row.value("name", ""));
    std::ranges::sort(names);
    return names;
  }

  // Stops "here", writes `name` into the stored project `id` as it stands,
  // starts it again with that project current.
  void store_name_here(const std::string& id, const std::string& name) {
    ASSERT_EQ(here.stop(), 0) << here.errors();
    std::string hex;
    for (const unsigned char c : name) hex += fmt_hex(c);
    const auto wrote = qiv::testing::run_program(
        "/usr/bin/sqlite3",
        {(here.store() / "meta.db").string(),
         "UPDATE projects SET json=json_set(json, '$.name', CAST(X'" + hex + "' AS TEXT)) WHERE id='" + id + "'"});
    ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
    ASSERT_TRUE(here.start());
    const Json opened = here.rpc("open_project", Json{{"id", id}});
    ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
  }

  static std::string fmt_hex(unsigned char c) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[c >> 4], kDigits[c & 0xF]};
  }
};

TEST_F(HeldNames, ANameSentForAHeldChatKeepsTheBoundsOfAProjectsNameThere) {
  linked_with_trip();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = project_id(here, "trip");
  ASSERT_FALSE(id.empty());
  const Texts before = project_names(there);

  const std::string woman_coding = "\U0001F469\u200D\U0001F4BB";  // three characters
  struct Case {
    const char* what;
    std::string name;
  };
  const Case refused[] = {
      {"an escape sequence", "Trip\x1b[31m"},
      {"a right-to-left override", "Trip \u202Eseton"},
      {"a line separator", "Trip\u2028Notes"},
      {"300 characters", std::string(300, 't')},
      {"81 characters ending in a joined emoji", std::string(78, 't') + woman_coding},
  };
  for (const Case& c : refused) {
    store_name_here(id, c.name);
    ASSERT_FALSE(HasFatalFailure()) << c.what;
    const Json made = hold_with_copy();
    EXPECT_EQ(error_of(made), std::string(kPlace) + ": " + std::string(kNameRule)) << c.what << ": " << made.dump();
    EXPECT_EQ(project_names(there), before) << c.what;
  }

  const std::string whole = std::string(77, 't') + woman_coding;
  store_name_here(id, whole);
  ASSERT_FALSE(HasFatalFailure());
  const Json made = hold_with_copy();
  ASSERT_TRUE(made.value("ok", false)) << made.dump() << there.errors();
  Texts after = before;
  after.push_back(whole);
  std::ranges::sort(after);
  EXPECT_EQ(project_names(there), after);
}

}  // namespace
}  // namespace qiv::app
