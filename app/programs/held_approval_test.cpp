// A chat of this computer held on the other: what its turn there asks the
// person is asked here, and the answer given here decides there. Allowed,
// the change is made in the project's copy there and the turn goes on to
// its answer; declined, nothing is changed there and the turn says so.
// Either way the turn here reads with the answer it was given. A question
// still waiting there when this computer restarts is shown again once its
// chat is opened, and answered from here as before.
#include <algorithm>
#include <string>
#include <vector>

#include "app/programs/copies.hpp"

namespace qiv::app {
namespace {

// A turn there that writes a packing list, and its answer.
constexpr const char* kSavePacking = R"([
  {"content": "I will save the packing list.",
   "tool_calls": [{"name": "files.write", "arguments": {"path": "packing.md", "text": "- passport\n"}}]},
  {"content": "Saved packing.md with one thing to pack:\n\n- passport"}])";
constexpr const char* kPackingSaved = "Saved packing.md with one thing to pack:\n\n- passport";

class HeldApprovals : public ProgramsWithProject {
 protected:
  // Both linked, a project here, and a new chat of it held there, with
  // the folder of the project's copy there; the test fails when any is
  // missing.
  void hold_a_chat_of_the_trip() {
    start_both();
    if (HasFatalFailure()) return;
    link();
    if (HasFatalFailure()) return;
    add_project("trip", {{"notes.md", "Day one: the coast.\n"}});
    if (HasFatalFailure()) return;
    const Json made = hold_with_copy();
    session = made.value("result", Json::object()).value("location", Json::object()).value("session", "");
    ASSERT_FALSE(session.empty()) << made.dump();
    copy = folder_there();
    ASSERT_FALSE(copy.empty());
  }

  // What the model there does in the next turn: the program reads its
  // script afresh for each turn.
  void next_turn_there(const std::string& steps) { write_file(there.options().script, steps); }

  // The approvals of the held chat the page here is shown.
  Json approvals_here() const {
    Json found = Json::array();
    const Json hello = here.rpc("hello", Json::object());
    for (const Json& approval : hello.value("result", Json::object()).value("approvals", Json::array())) {
      if (approval.value("session", "") == session) found.push_back(approval);
    }
    return found;
  }

  // The one approval of the held chat the page here is shown, once it is
  // there (a minute at most); null when none came.
  Json waiting_here() const {
    Json asked;
    if (qiv::testing::eventually(
            [&] {
              asked = approvals_here();
              return asked.size() == 1;
            },
            60s, 50ms)) {
      return asked[0];
    }
    ADD_FAILURE() << "no approval was asked here: " << asked.dump() << there.errors();
    return Json();
  }

  // Answers `approval` with `decision` as the page does.
  void answer_here(const Json& approval, const std::string& decision) const {
    const Json answered = here.rpc("approve", Json{{"id", approval["id"]}, {"decision", decision}});
    EXPECT_EQ(answered, (Json{{"ok", true}, {"result", Json::object()}})) << answered.dump();
  }

  // Sends `text` to the held chat, waits for the one approval its turn
  // there asks here, and answers it with `decision`, after turning to a new
  // chat of this computer when `elsewhere`: the approval answered, or null
  // when none came.
  Json send_and_answer(const std::string& text, const std::string& decision, bool elsewhere = false) {
    const Json sent = here.rpc("send", Json{{"text", text}});
    EXPECT_TRUE(sent.value("ok", false)) << sent.dump();
    if (elsewhere) {
      const Json local = here.rpc("new_session", Json::object());
      EXPECT_TRUE(local.value("ok", false)) << local.dump();
      EXPECT_NE(hello_location(here).value("session", ""), session);
    }
    const Json asked = waiting_here();
    if (asked.is_object()) answer_here(asked, decision);
    return asked;
  }

  // The person asks the held chat to ask before each change, which is
  // itself asked, and allows it: the first turn's answer.
  Json ask_before_changes() {
    next_turn_there(R"([{"content": "", "tool_calls": [{"name": "mode.set", "arguments": {"mode": "manual"}}]}])");
    const Json asked = send_and_answer("Ask me before you change anything.", "allow_once");
    EXPECT_EQ(asked.value("request", Json()).value("action", ""), "mode.set") << asked.dump();
    EXPECT_EQ(asked.value("place", ""), kPlace) << asked.dump();
    return answered_turns(1);
  }

  // The turns of the held chat read here once `count` of them are there, the
  // last with its answer.
  Json answered_turns(std::size_t count) {
    const auto [turns, answered] = transcript_when(here, session, [&](const Json& read) {
      return read.size() == count && !read.back().value("answer", "").empty();
    });
    EXPECT_TRUE(answered) << turns.dump() << there.errors();
    return turns;
  }

  // The chat's mode as the computer that runs it has it.
  std::string mode_there() const {
    const Json read = there.rpc("chat_read", Json{{"session", session}, {"limit", 0}});
    return read.value("result", Json::object()).value("summary", Json::object()).value("execution_mode", "");
  }

  // Whether anything of the held chat is still waiting for the person,
  // here or there.
  ::testing::AssertionResult nothing_waits() const {
    const Json here_waits = approvals_here();
    const Json there_waits = there.rpc("chat_read", Json{{"session", session}, {"limit", 0}})["result"]["approvals"];
    if (here_waits == Json::array() && there_waits == Json::array()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "here " << here_waits.dump() << ", there " << there_waits.dump();
  }

  std::string session;
  std::filesystem::path copy;
};

// The labels of a turn's activity lines.
std::vector<std::string> activity_of(const Json& turn) {
  std::vector<std::string> labels;
  for (const Json& line : turn.value("activity", Json::array())) labels.push_back(line.value("label", ""));
  return labels;
}

bool shows(const Json& turn, std::string_view label) {
  const auto labels = activity_of(turn);
  return std::ranges::find(labels, label) != labels.end();
}

TEST_F(HeldApprovals, AnApprovalAskedThereIsAnsweredHereAndDecidesThere) {
  hold_a_chat_of_the_trip();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(mode_there(), "auto");

  // Allowed here, the chat there asks from then on.
  Json turns = ask_before_changes();
  ASSERT_EQ(turns.size(), 1u);
  // The mode tool's own words end the turn: the model is not asked again.
  EXPECT_EQ(turns[0]["answer"],
            "Approved. The chat switches to manual mode from the person's next message. This turn keeps auto. Tell "
            "the person.")
      << turns.dump();
  EXPECT_TRUE(shows(turns[0], "allowed once")) << turns.dump();
  EXPECT_EQ(mode_there(), "manual");
  EXPECT_TRUE(nothing_waits());

  struct Case {
    const char* text;
    const char* steps;
    const char* decision;
    const char* file;
    bool elsewhere;  // answered while this computer shows a chat of its own
    bool written;
    const char* shown;  // the activity line of the person's answer
    const char* answer;
  };
  const Case cases[] = {
      {"Save a packing list.", kSavePacking, "allow_once", "packing.md", false, true, "allowed once", kPackingSaved},
      {"Save a list of shoes too.",
       R"([{"content": "I will save the list of shoes.",
            "tool_calls": [{"name": "files.write", "arguments": {"path": "shoes.md", "text": "- boots\n"}}]},
           {"content": "You declined, so nothing was kept."}])",
       "deny", "shoes.md", false, false, "denied", "You declined, so nothing was kept."},
      // The tray lists the approvals of every chat, whichever one is shown.
      {"Save a map of the coast too.",
       R"([{"content": "I will save the map.",
            "tool_calls": [{"name": "files.write", "arguments": {"path": "coast.md", "text": "- cliffs\n"}}]},
           {"content": "Saved coast.md with one place on it:\n\n- cliffs"}])",
       "allow_once", "coast.md", true, true, "allowed once", "Saved coast.md with one place on it:\n\n- cliffs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    next_turn_there(c.steps);
    const Json asked = send_and_answer(c.text, c.decision, c.elsewhere);
    ASSERT_TRUE(asked.is_object());
    EXPECT_EQ(asked.value("request", Json()).value("action", ""), "files.write") << asked.dump();
    const std::size_t count = turns.size() + 1;
    turns = answered_turns(count);
    ASSERT_EQ(turns.size(), count);
    const Json& turn = turns.back();
    EXPECT_EQ(turn["input"], c.text);
    EXPECT_EQ(turn["answer"], c.answer) << turn.dump();
    EXPECT_TRUE(shows(turn, c.shown)) << turn.dump();
    // The change is made there only, and only when allowed.
    EXPECT_EQ(std::filesystem::exists(copy / c.file), c.written) << copy;
    EXPECT_FALSE(std::filesystem::exists(work / c.file));
    EXPECT_TRUE(nothing_waits());
  }
  EXPECT_EQ(qiv::testing::read_file(copy / "packing.md"), "- passport\n");
  // There the chat reads as it does here.
  EXPECT_EQ(transcript(there, session), turns);
}

TEST_F(HeldApprovals, AnApprovalWaitingThereWhileThisComputerRestartsIsAnsweredWhenItsChatIsOpenedAgain) {
  hold_a_chat_of_the_trip();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(ask_before_changes().size(), 1u);
  next_turn_there(kSavePacking);
  const Json sent = here.rpc("send", Json{{"text", "Save a packing list."}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  const Json before = waiting_here();
  ASSERT_TRUE(before.is_object());

  ASSERT_EQ(here.stop(), 0) << here.errors();
  ASSERT_TRUE(here.start());
  // The turn there still waits; the chat opened again shows what for, under
  // the same id, and the answer given then finishes the turn.
  const Json opened = here.rpc("open_session", Json{{"id", session}});
  ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
  const Json after = waiting_here();
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after.value("request", Json()).value("action", ""), "files.write") << after.dump();
  EXPECT_FALSE(std::filesystem::exists(copy / "packing.md"));
  answer_here(after, "allow_once");
  const Json turns = answered_turns(2);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1]["answer"], kPackingSaved) << turns.dump();
  EXPECT_EQ(qiv::testing::read_file(copy / "packing.md"), "- passport\n");
  EXPECT_TRUE(nothing_waits());
}

}  // namespace
}  // namespace qiv::app
