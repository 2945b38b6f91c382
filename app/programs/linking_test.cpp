// One computer links another with a code made there and holds a chat there,
// which it reads again after a restart.
#include "app/programs/two_programs.hpp"

namespace qiv::app {
namespace {

TEST_F(Programs, ACodeMadeThereLinksItOnceAndAWrongOrSpentCodeIsRefusedInWords) {
  start_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string code = code_made_there();
  ASSERT_FALSE(code.empty());

  EXPECT_EQ(error_of(add_there("WRON-GCOD")), kCodeRefused);
  const Json added = add_there(code);
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  EXPECT_EQ(added["result"], (Json{{"name", std::string(kPlace)}}));
  EXPECT_EQ(error_of(add_there(code)), kCodeRefused);

  // There this computer is listed once, under the name it signed in with,
  // beside the token the test reads there with.
  const auto listed = there.command({"token", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "desk\nserver \u203A QIV\n");
}

TEST_F(Programs, AChatHeldThereIsAnsweredThereAndReadHereAgainAfterARestart) {
  start_both();
  ASSERT_FALSE(HasFatalFailure());
  link();
  ASSERT_FALSE(HasFatalFailure());
  const std::string session = hold_a_chat();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(transcript(here, session), Json::array());

  const Json sent = here.rpc("send", Json{{"text", "Pack for me"}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  Json turns;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        turns = transcript(here, session);
        return turns.is_array() && turns.size() == 1 && !turns[0].value("answer", "").empty();
      },
      60s, 50ms))
      << turns.dump() << there.errors();
  EXPECT_EQ(turns[0]["input"], "Pack for me");
  EXPECT_EQ(turns[0]["answer"], "Packed: passport, charger and jacket.");
  // The turn ran there: its own transcript holds the same turn.
  EXPECT_EQ(transcript(there, session), turns);

  // A restart here reads the chat from there again, on a port no other
  // socket is handed by the system in between.
  EXPECT_LT(here.port(), qiv::testing::first_system_port());
  ASSERT_EQ(here.stop(), 0) << here.errors();
  ASSERT_TRUE(here.start());
  Json again;
  EXPECT_TRUE(qiv::testing::eventually(
      [&] {
        again = transcript(here, session);
        return again == turns;
      },
      60s, 50ms))
      << again.dump();
}

}  // namespace
}  // namespace qiv::app
