// A project of this computer held as chats on two other computers: what one
// of them changed comes back here and goes on to the other with its next
// copy, and what the other changed then comes back and reaches the first.
// Each copy is kept per computer, so settling one leaves the other's count
// as it was.
#include "app/programs/copies.hpp"

namespace qiv::app {
namespace {

// The third program is linked by the other loopback name, so that the two
// linked computers have names of their own.
constexpr std::string_view kOtherPlace = "localhost";

class ThreePrograms : public ProgramsWithProject {
 protected:
  ThreePrograms()
      : third(dir / "third", ServedProgram::Options{.tokens = true, .script = script().string(), .env = {}}) {}

  void start_all_and_link() {
    start_both();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(third.start());
    const auto made = third.command({"token", "create", "desk"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    third.use_token(first_line(made.out));
    link();
    ASSERT_FALSE(HasFatalFailure());
    const auto code = third.command({"token", "pair"});
    ASSERT_EQ(code.exit_code, 0) << code.err;
    const Json added = here.rpc(
        "computer_add",
        Json{{"target", "http://" + std::string(kOtherPlace) + ":" + std::to_string(third.port())},
             {"code", first_line(code.out)}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    ASSERT_EQ(added["result"], (Json{{"name", std::string(kOtherPlace)}}));
  }

  // A new chat held on `place` with the project's copy brought up to date
  // there first: the answer's result. A link not answering yet on a loaded
  // machine is asked again.
  Json hold_on(std::string_view place) {
    Json made;
    const std::string not_answering = std::string(place) + " is not answering";
    qiv::testing::eventually(
        [&] {
          made = hold_with_copy(place);
          return made.is_object() && error_of(made) != not_answering;
        },
        60s, 100ms);
    EXPECT_TRUE(made.is_object() && made.value("ok", false)) << made.dump() << there.errors() << third.errors();
    return made.is_object() ? made.value("result", Json::object()) : Json::object();
  }

  static std::string session_of(const Json& held) {
    return held.value("location", Json::object()).value("session", "");
  }

  Json changes_of(const std::string& session) {
    const Json state = here.rpc("place_changes", Json{{"session", session}});
    EXPECT_TRUE(state.value("ok", false)) << state.dump();
    return state.value("result", Json::object());
  }

  Json bring_all(const std::string& session) {
    const Json brought = here.rpc("place_bring", Json{{"session", session}, {"choices", Json::object()}});
    EXPECT_TRUE(brought.value("ok", false)) << brought.dump() << there.errors() << third.errors();
    return brought.value("result", Json::object());
  }

  ServedProgram third;
};

TEST_F(ThreePrograms, WhatComesBackFromOneComputerGoesOnToTheOtherAndBackToTheFirst) {
  start_all_and_link();
  ASSERT_FALSE(HasFatalFailure());
  add_project("trip", {{"notes.md", "Day one: the coast.\n"}, {"plan.md", "Train at nine.\n"}});
  ASSERT_FALSE(HasFatalFailure());

  // Held on the second computer, changed there, brought back here.
  const Json on_there = hold_on(kPlace);
  const std::string there_session = session_of(on_there);
  ASSERT_FALSE(there_session.empty()) << on_there.dump();
  EXPECT_EQ(on_there["copy"], (Json{{"sent", 2}, {"kept_back", Json::array()}, {"refused", Json::array()}}));
  const auto there_copy = folder_of_copy(there);
  ASSERT_FALSE(there_copy.empty());
  write_file(there_copy / "notes.md", "Day one: the coast. Day two: the hills.\n");
  write_file(there_copy / "tickets.md", "Tickets booked.\n");
  const Json from_there = bring_all(there_session);
  EXPECT_EQ(sorted_texts(from_there["written"]), (Texts{"notes.md", "tickets.md"})) << from_there.dump();
  EXPECT_EQ(from_there["waiting"], Json::array());
  const std::map<std::string, std::string> after_there = {
      {"notes.md", "Day one: the coast. Day two: the hills.\n"},
      {"plan.md", "Train at nine.\n"},
      {"tickets.md", "Tickets booked.\n"}};
  ASSERT_EQ(files_under(work), after_there);

  // Held on the third computer: its first copy is what came back.
  const Json on_third = hold_on(kOtherPlace);
  const std::string third_session = session_of(on_third);
  ASSERT_FALSE(third_session.empty()) << on_third.dump();
  ASSERT_NE(third_session, there_session);
  EXPECT_EQ(on_third["copy"], (Json{{"sent", 3}, {"kept_back", Json::array()}, {"refused", Json::array()}}));
  const auto third_copy = folder_of_copy(third);
  ASSERT_FALSE(third_copy.empty());
  EXPECT_EQ(files_under(third_copy), after_there);

  // Changed on the third: only its chat counts the change; the second's
  // copy, settled, counts none.
  write_file(third_copy / "plan.md", "Train at ten, from the third.\n");
  const Json third_state = changes_of(third_session);
  EXPECT_EQ(third_state["count"], 1) << third_state.dump();
  EXPECT_EQ(third_state["both"], Json::array());
  const Json there_state = changes_of(there_session);
  EXPECT_EQ(there_state["count"], 0) << there_state.dump();
  EXPECT_EQ(there_state["both"], Json::array());

  const Json from_third = bring_all(third_session);
  EXPECT_EQ(from_third["written"], Json::array({"plan.md"})) << from_third.dump();
  auto after_third = after_there;
  after_third["plan.md"] = "Train at ten, from the third.\n";
  EXPECT_EQ(files_under(work), after_third);

  // The second computer's next chat takes only that change, and then all
  // three hold the same files.
  const Json again = hold_on(kPlace);
  ASSERT_FALSE(session_of(again).empty()) << again.dump();
  EXPECT_EQ(again["copy"], (Json{{"sent", 1}, {"kept_back", Json::array()}, {"refused", Json::array()}}));
  EXPECT_EQ(files_under(folder_of_copy(there)), after_third);
  EXPECT_EQ(files_under(third_copy), after_third);
  for (const ServedProgram* program : {&here, &there, &third}) {
    EXPECT_EQ(uploads_of(*program), Texts{}) << program->home();
  }

  stop_both_leaving_nothing();
  EXPECT_EQ(third.stop(), 0) << third.errors();
  EXPECT_EQ(qiv::testing::processes_at_home(third.home()), std::vector<pid_t>());
}

}  // namespace
}  // namespace qiv::app
