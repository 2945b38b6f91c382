// What one program takes from another that lies or breaks off: the other
// computer is a real program behind a relay that changes or cuts the
// answers the test names. A lie is refused whole with a line that says so,
// a cut answer ends with a line too, and neither leaves anything of it here.
#include <optional>

#include "app/programs/copies.hpp"
#include "app/programs/relay.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::app {
namespace {

constexpr std::string_view kAnsweredForAnother = "127.0.0.1 answered for another chat; nothing of it was kept";
// How an answer that broke off is named; the HTTP client's own words on
// what was missing follow.
constexpr std::string_view kBrokenOff = "127.0.0.1: reading the reply failed: ";

class LyingPeer : public ProgramsWithProject {
 protected:
  // Both programs, the relay before "there", and "here" linked to it.
  void link_through_relay() {
    start_both();
    ASSERT_FALSE(HasFatalFailure());
    relay.emplace(there.port());
    const Json added = here.rpc("computer_add", Json{{"target", relay->url()}, {"code", code_made_there()}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    ASSERT_EQ(added["result"], (Json{{"name", std::string(kPlace)}}));
    add_project("trip", {{"notes.md", "Day one: the coast.\n"}, {"plan.md", "Train at nine.\n"}});
  }

  // The held chats this computer keeps, id and record, one a line.
  std::string held_rows() const {
    qiv::testing::RunOptions options;
    options.timeout = 30s;
    const auto read = qiv::testing::run_program(
        "/usr/bin/sqlite3",
        {(here.store() / "meta.db").string(), "SELECT id, json FROM records WHERE kind='held_chat' ORDER BY id"},
        options);
    EXPECT_EQ(read.exit_code, 0) << read.err;
    return read.out;
  }

  // The held chats' rows once the answered chat's title has reached its
  // record: the record takes the title from the holder's summary, which can
  // come after the answer is readable.
  std::string rows_once_titled() const {
    std::string rows;
    EXPECT_TRUE(qiv::testing::eventually(
        [&] {
          rows = held_rows();
          return rows.find(R"("title":"Pack for me")") != std::string::npos;
        },
        30s, 50ms))
        << rows;
    return rows;
  }

  std::string held_session(const Json& made) const {
    return made.value("ok", false) ? made["result"]["location"].value("session", "") : std::string();
  }

  // The turns of `session` read here until one has its answer.
  Json answered_turns(const std::string& session) {
    auto [turns, held] = transcript_when(
        here, session, [](const Json& t) { return !t.empty() && !t.back().value("answer", "").empty(); });
    EXPECT_TRUE(held) << turns.dump() << there.errors();
    return turns;
  }

  std::optional<Relay> relay;
};

TEST_F(LyingPeer, ANewChatItLiesAboutIsRefusedWholeAndNothingOfItIsKept) {
  link_through_relay();
  ASSERT_FALSE(HasFatalFailure());
  const std::string first = held_session(hold_with_copy());
  ASSERT_FALSE(first.empty());
  const std::string rows = held_rows();
  struct Case {
    const char* lie;
    const char* method;
    std::function<void(Json& result)> change;
    std::string said;
  };
  const Case cases[] = {
      {"an acknowledgement past the end of the copy", "copy_put",
       [](Json& result) { result = Json{{"done", false}, {"next", 1ULL << 40}}; },
       "the receiving computer acknowledged an invalid offset"},
      {"a new chat answered under another id than its own", "chat_new",
       [](Json& result) { result["session"] = "not-the-chat-it-made"; }, std::string(kAnsweredForAnother)},
      {"a new chat answered as the one this computer holds there already", "chat_new",
       [&](Json& result) {
         result["session"] = first;
         result["summary"]["session"]["id"] = first;
         result["summary"]["session"]["title"] = "Taken over";
       },
       std::string(kAnsweredForAnother)},
  };
  for (const Case& c : cases) {
    // Each time a change here, so that the copy has a part to send.
    write_file(work / "notes.md", std::string("Day one, before ") + c.lie + ".\n");
    relay->lie([&](std::string_view method, const Json&, Json& envelope) {
      if (method != c.method || !envelope.value("ok", false)) return Relay::Change::pass;
      c.change(envelope["result"]);
      return Relay::Change::rewritten;
    });
    const Json made = hold_with_copy();
    EXPECT_EQ(error_of(made), c.said) << c.lie << ": " << made.dump();
    EXPECT_EQ(held_rows(), rows) << c.lie;
    EXPECT_EQ(uploads_of(here), Texts{}) << c.lie;
  }

  // Told the truth, the same computer holds the new chat, its copy whole.
  relay->lie(nullptr);
  const Json made = hold_with_copy();
  const std::string session = held_session(made);
  ASSERT_FALSE(session.empty()) << made.dump();
  EXPECT_EQ(files_under(folder_there()), files_under(work));
  const std::string now = held_rows();
  EXPECT_NE(now.find(session + "|"), std::string::npos) << now;
  EXPECT_NE(now.find(rows), std::string::npos) << now;
}

TEST_F(LyingPeer, AReadAnsweredWithAnotherChatsTranscriptIsRefusedAndChangesNothingHere) {
  link_through_relay();
  ASSERT_FALSE(HasFatalFailure());
  const std::string quiet = held_session(hold_with_copy());
  ASSERT_FALSE(quiet.empty());
  const std::string busy = held_session(hold_with_copy());
  ASSERT_FALSE(busy.empty());
  const Json sent = here.rpc("send", Json{{"text", "Pack for me"}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const Json turns = answered_turns(busy);
  ASSERT_FALSE(turns.empty());
  const std::string rows = rows_once_titled();

  // Every read of the quiet chat is answered with the busy one's.
  relay->lie([&](std::string_view method, const Json& params, Json& envelope) {
    if (method != "chat_read" || params.value("session", "") != quiet) return Relay::Change::pass;
    const Json other = there.rpc("chat_read", Json{{"session", busy}, {"limit", params.value("limit", 30)}});
    envelope = other;
    return Relay::Change::rewritten;
  });
  const Json read = here.rpc("chat_read", Json{{"session", quiet}});
  EXPECT_EQ(error_of(read), kAnsweredForAnother) << read.dump();
  const Json opened = here.rpc("open_session", Json{{"id", quiet}});
  // Opened, it shows nothing of the other chat either.
  EXPECT_TRUE(opened.value("ok", false)) << opened.dump();
  EXPECT_EQ(opened.dump().find("Pack for me"), std::string::npos) << opened.dump();
  EXPECT_EQ(held_rows(), rows);

  relay->lie(nullptr);
  EXPECT_EQ(transcript(here, quiet), Json::array());
  EXPECT_EQ(transcript(here, busy), turns);
  EXPECT_EQ(held_rows(), rows);

  // A rename answered with the busy chat's summary keeps nothing of it.
  relay->lie([&](std::string_view method, const Json& params, Json& envelope) {
    if (method != "chat_rename" || params.value("session", "") != quiet || !envelope.value("ok", false)) {
      return Relay::Change::pass;
    }
    envelope["result"]["session"]["id"] = busy;
    return Relay::Change::rewritten;
  });
  const Json renamed = here.rpc("rename_session", Json{{"id", quiet}, {"title", "Taken over"}});
  EXPECT_EQ(error_of(renamed), kAnsweredForAnother) << renamed.dump();
  EXPECT_EQ(held_rows(), rows);
}

TEST_F(LyingPeer, AnAnswerCutOffHalfwayEndsWithALineAndLosesNothing) {
  link_through_relay();
  ASSERT_FALSE(HasFatalFailure());
  // A copy whose acknowledgement breaks off: nothing of the chat is kept,
  // and the copy is whole once the answers come whole.
  relay->lie([](std::string_view method, const Json&, Json&) {
    return method == "copy_put" ? Relay::Change::cut : Relay::Change::pass;
  });
  const Json cut = hold_with_copy();
  EXPECT_TRUE(error_of(cut).starts_with(kBrokenOff)) << cut.dump();
  EXPECT_EQ(held_rows(), "");
  EXPECT_EQ(uploads_of(here), Texts{});
  relay->lie(nullptr);
  const std::string session = held_session(hold_with_copy());
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(files_under(folder_there()), files_under(work));

  const Json sent = here.rpc("send", Json{{"text", "Pack for me"}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const Json turns = answered_turns(session);
  ASSERT_FALSE(turns.empty());
  const std::string rows = rows_once_titled();

  // A read whose answer breaks off is named; the chat and its turns stay.
  relay->lie([](std::string_view method, const Json&, Json&) {
    return method == "chat_read" ? Relay::Change::cut : Relay::Change::pass;
  });
  const Json read = here.rpc("chat_read", Json{{"session", session}});
  EXPECT_TRUE(error_of(read).starts_with(kBrokenOff)) << read.dump();
  EXPECT_EQ(held_rows(), rows);
  relay->lie(nullptr);
  EXPECT_EQ(transcript(here, session), turns);
  EXPECT_EQ(transcript(there, session), turns);
}

TEST_F(LyingPeer, AReadAnsweredTooSlowlyIsGivenUpInWordsAndLosesNothing) {
  link_through_relay();
  ASSERT_FALSE(HasFatalFailure());
  const std::string session = held_session(hold_with_copy());
  ASSERT_FALSE(session.empty());
  const Json sent = here.rpc("send", Json{{"text", "Pack for me"}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const Json turns = answered_turns(session);
  ASSERT_FALSE(turns.empty());
  const std::string rows = rows_once_titled();

  // Held back longer than a call to another computer may wait.
  relay->slow_for(20s);
  relay->lie([](std::string_view method, const Json&, Json&) {
    return method == "chat_read" ? Relay::Change::slow : Relay::Change::pass;
  });
  const auto asked = std::chrono::steady_clock::now();
  const Json read = here.rpc("chat_read", Json{{"session", session}});
  EXPECT_EQ(error_of(read), "127.0.0.1 is not answering") << read.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 19s);
  EXPECT_EQ(held_rows(), rows);
  relay->lie(nullptr);
  EXPECT_EQ(transcript(here, session), turns);
}

}  // namespace
}  // namespace qiv::app
