// The calls of an open held chat that go to its holding runtime, and the
// approval of a mirrored approval.
#include "qiv/ui/places/held/held_dispatch.hpp"

#include "qiv/ui/places/held/held_state.hpp"
#include "qiv/ui/places/held/held_test_support.hpp"

namespace qiv::ui {
namespace {

// `call` goes through the host, so a call the router declines is still answered by the host's own
// method. Tests that must see the decline itself use held_chat_dispatch directly and look for an
// empty optional.
class HeldDispatch : public testing::HeldHostTest {
 protected:
  CallResult call(std::string_view method, Json params, CallStamp stamp = {}) {
    return host->call(method, std::move(params), stamp, {});
  }

  // The stamp of the person's own page or window.
  static CallStamp persons() {
    CallStamp stamp;
    stamp.person = true;
    return stamp;
  }
};

TEST_F(HeldDispatch, TheOpenHeldChatsCallsGoToItsRuntime) {
  ASSERT_TRUE(host);
  HeldChat held = stored("h1", host->chats().current()->view().project);
  held.spec = "mock:big";
  ASSERT_TRUE(store_put_held_chat(host->store(), held));

  // No held chat open: the host's own send answers (and sends nothing away).
  ASSERT_FALSE(held_chat_dispatch(*host, "send", Json{{"text", "hi"}}, {}));
  host->held_chats().set_current("h1");

  for (const char* blank : {"", "   ", "\t\n"}) {
    auto refused = call("send", Json{{"text", blank}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "nothing to send");
  }
  EXPECT_TRUE(remote->calls.empty());

  remote->answer = Json{{"ok", true}};
  // The text keeps its outer spaces although the blank check ignores them, and the string "no"
  // arrives as `ask` true: its wording is not read.
  auto sent = call("send", Json{{"text", " hi "}, {"ask", "no"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, (Json{{"ok", true}}));
  ASSERT_EQ(remote->calls.size(), 1u);
  EXPECT_EQ(remote->calls[0].first, "chat_send");
  EXPECT_EQ(remote->calls[0].second.dump(), R"({"session":"h1","text":" hi ","ask":true,"model":"mock:big"})");

  // The trace as it came; one call picked from it.
  remote->answer = Json();
  // `n` is not forwarded: the request carries `index` alone, since one call is picked here from
  // the trace that comes back.
  ASSERT_TRUE(call("trace", Json{{"index", 2}, {"n", 1}}));
  EXPECT_EQ(remote->calls.back().second.dump(), R"({"session":"h1","index":2,"model":"mock:big"})");
  // Number types matter: the string "2" is dropped from the request, and 3.0 reads as 0, hence `no
  // call #0` and not #3.
  auto none = call("call", Json{{"index", "2"}, {"n", 3.0}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no call #0");
  EXPECT_EQ(remote->calls.back().second.dump(), R"({"session":"h1","model":"mock:big"})");

  auto summary = call("summary", Json::object());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["location"]["session"], "h1");

  // A place that does not answer: its words, nothing sent.
  const auto before = remote->calls.size();
  // The link's status alone brings this refusal, so the count of calls must not move.
  set_status(interact::kLinkSignedOut);
  auto out = call("send", Json{{"text", "hi"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Studio signed this computer out: set it up again");
  EXPECT_EQ(remote->calls.size(), before);
}

TEST_F(HeldDispatch, AMirroredApprovalIsAnsweredThereAndClosedHere) {
  ASSERT_TRUE(host);
  stored("h1", host->chats().current()->view().project);
  HeldChatMirror live;
  // The page knows the approval by runtime and number joined, `studio-rt:7`; the runtime knows it
  // by `remote_id`, 7. Approving has to turn the first into the second.
  live.approvals = Json::array({Json{{"id", "studio-rt:7"}, {"remote_id", 7}, {"session", "h1"}}});
  host->held_chats().set_mirror("h1", live);

  // Not a mirrored id: the host's own approvals answer it.
  EXPECT_FALSE(held_chat_dispatch(*host, "approve", Json{{"id", 7}}, {}));
  EXPECT_FALSE(held_chat_dispatch(*host, "approve", Json{{"id", "studio-rt:8"}}, {}));

  // Only the person here answers it: a saved token's answer goes nowhere.
  const auto calls_before = remote->calls.size();
  // The default stamp leaves `person` unset, so this answer must be refused before the runtime
  // hears of it.
  const auto by_token = call("approve", Json{{"id", "studio-rt:7"}, {"decision", "deny"}});
  ASSERT_FALSE(by_token);
  EXPECT_EQ(by_token.error().full_text(),
            "approvals of chats started here are answered only from this computer's window or a signed-in page");
  EXPECT_EQ(remote->calls.size(), calls_before);

  // A refusal there keeps the mirror.
  remote->answer = std::unexpected(interact::RuntimeClientError(interact::LinkFailureKind::not_answering, "down"));
  // Now the person answers but the runtime fails the call; the approval must stay listed so that
  // it can be answered again, as happens next.
  EXPECT_FALSE(call("approve", Json{{"id", "studio-rt:7"}, {"decision", "deny"}}, persons()));
  EXPECT_EQ(held_table_snapshot(*host).size(), 1u);

  remote->answer = Json::object();
  const auto before = seq();
  auto answered = call("approve", Json{{"id", "studio-rt:7"}, {"decision", "allow_once"}}, persons());
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, Json::object());
  EXPECT_EQ(remote->calls.back().first, "chat_approve");
  EXPECT_EQ(remote->calls.back().second.dump(), R"({"session":"h1","id":7,"decision":"allow_once"})");
  // The mirrored approval goes only once the runtime has accepted the answer, and exactly one
  // event tells of it, under the page's id and not the bare 7.
  EXPECT_TRUE(held_table_snapshot(*host).empty());
  const auto events = events_since(before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "approval_closed");
  EXPECT_EQ(events[0]["id"], "studio-rt:7");
}

}  // namespace
}  // namespace qiv::ui

namespace qiv::ui {
namespace {

// A command has three outcomes: declined with the held chat still open (/help, /sessions),
// declined after the held chat is left, so that the host answers /new without it, or refused with
// the chat still open.
TEST_F(HeldDispatch, CommandsOfAHeldChatAreTheHostsLeaveItOrAreRefused) {
  ASSERT_TRUE(host);
  stored("h1", host->chats().current()->view().project);
  const struct {
    const char* line;
    bool declined;  // the host answers it
    bool still_open;
  } cases[] = {
      {"/help", true, true},  {"  /sessions x", true, true}, {"/compact", false, true},
      {"", false, true},      {"/new", true, false},
  };
  for (const auto& c : cases) {
    host->held_chats().set_current("h1");
    auto answer = held_chat_dispatch(*host, "command", Json{{"line", c.line}}, {});
    // An empty optional means the host answers; a refusal is a filled optional holding an error,
    // hence the two levels checked below.
    EXPECT_EQ(!answer, c.declined) << c.line;
    if (answer) {
      ASSERT_FALSE(*answer);
      EXPECT_EQ(answer->error().message, "this chat runs on Studio; that command works in chats on this computer");
    }
    EXPECT_EQ(host->held_chats().current().has_value(), c.still_open) << c.line;
  }
}

TEST_F(HeldDispatch, OpeningAHeldSessionReadsItFromItsRuntime) {
  ASSERT_TRUE(host);
  stored("h2", host->chats().current()->view().project);
  // No held chat is open yet: the stored record is enough to route the read. The title at
  // summary.session.title then replaces the one in that record.
  remote->answer = Json{{"summary", {{"session", {{"title", "There"}}}}}};
  auto opened = call("open_session", Json{{"id", "h2"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(host->held_chats().current(), "h2");
  EXPECT_EQ((*opened)["location"]["session"], "h2");
  EXPECT_EQ(remote->calls.back().first, "chat_read");
  EXPECT_EQ(store_get_held_chat(host->store(), "h2")->title, "There");
  // A session of this computer is the host's to open.
  EXPECT_FALSE(held_chat_dispatch(*host, "open_session", Json{{"id", host->chats().current()->session_id()}}, {}));
}

}  // namespace
}  // namespace qiv::ui
