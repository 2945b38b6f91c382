// The chat calls through Host::call on a host over a real store.
#include "qiv/ui/chat/chat_calls.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qiv/core/records/session.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"
#include "qiv/ui/chat/held_origin.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/turns/approvals.hpp"

namespace qiv::ui {
namespace {

using testing::ChatFixture;

// Folds both arms of a CallResult into one string, so a table can hold successes and failures side
// by side: an empty object reads `ok {}`, a refusal reads `error ` and its full text.
std::string chat_calls_outcome(const CallResult& r) { return r ? "ok " + r->dump() : "error " + r.error().full_text(); }

// Holds a host opened for each test over the store of ChatFixture, plus short ways to call it, to
// put a turn into a chat and to read back what was published. GoogleTest builds a new fixture per
// test, so renames, modes and approvals never carry over from one test to the next.
class ChatCallsTest : public ::testing::Test, protected ChatFixture {
 protected:
  void TearDown() override {
    // The guard matters when a test or a failed opening leaves no host, since TearDown runs after
    // failed assertions too.
    if (host) host->close();
  }

  // The default stamp carries no person, so approvals of chats started here are refused through
  // it; tests that answer those pass persons().
  CallResult call(std::string_view method, const Json& params, CallStamp stamp = {}) {
    return host->call(method, params, stamp, {});
  }

  // The stamp of the person's own page or window.
  static CallStamp persons() {
    CallStamp stamp;
    stamp.person = true;
    return stamp;
  }

  // The kinds of the events published so far.
  std::vector<Json> events() {
    // Copies the events out of the hub from the very first one. When the hub gives no list the
    // result is empty, so callers assert the size before they index.
    std::vector<Json> out;
    if (auto kept = host->event_hub().events_after(0)) {
      for (const auto& e : *kept) out.push_back(*e);
    }
    return out;
  }

  // Makes a turn run in the chat; answers its steering queue and scope.
  std::pair<std::shared_ptr<runtime::harness::SteerQueue>, std::shared_ptr<runtime::CancelScope>> run_turn(
      ChatHandle& chat) {
    // No model or thread runs here: filling the slot is enough for the chat to count as working.
    // The turn stays there until a test puts std::nullopt or another turn in its place.
    RunningTurn turn{"go", std::make_shared<runtime::harness::SteerQueue>(), runtime::CancelScope::make()};
    // Both pointers are copied before the turn is moved into the chat, so the test shares the
    // queue and the scope with it and can see what steer and cancel did to them.
    auto parts = std::make_pair(turn.steer, turn.cancel);
    chat.set_running_turn(std::move(turn));
    return parts;
  }

  static CallRoutes chat_routes() {
    CallRoutes routes;
    return routes;
  }

  // A model change builds its client as the product does, from the
  // environment: the mock back end plays this script.
  std::string mock_script() {
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before its path is handed out. The script itself is an empty list.
    const auto script = dir.path() / "script.json";
    std::ofstream(script) << "[]";
    return script.string();
  }

  // Must stay above `host`. Members are built in declaration order, so the script is written and
  // the variable set before open_host runs; they are destroyed in reverse, so the setting also
  // outlasts the fixture's hold on the host. The file goes into `dir`, which comes from the base
  // class and so exists already.
  const model::cli::ScopedEnv script_{{"QIV_MOCK_SCRIPT", mock_script()}};
  std::shared_ptr<Host> host = open_host(chat_routes());
};

// The parameters are an array rather than an object, so no call names a chat. The answers show
// which check each method reaches first: chat_cancel and chat_steer report that no turn runs,
// while chat_rename asks for the chat. Names match by exact case, hence `chat_Send` is unknown.
TEST_F(ChatCallsTest, NamesOutsideTheTableAreUnknownAndTheRestAnswer) {
  // Pins the size of the method table, so adding or removing a chat method has to be matched here.
  EXPECT_EQ(chat_method_names().size(), 28u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"chat_Send", "error unknown method `chat_Send`"},
      {"chat_", "error unknown method `chat_`"},
      {"project_resources", "error unknown method `project_resources`"},
      {"chat_cancel", "error no turn is running"},
      {"chat_steer", "error no turn is running"},
      {"chat_rename", "error which chat?"},
      // A host opened without a saved-key store keeps no keys.
      {"chat_key", "error this computer keeps no keys; set the provider's environment variable there"},
      {"chat_setup", "error no program `` here"},
      // Without a chat named, nothing is let go.
      {"chat_forget_resources", R"(ok {"forgotten":true})"},
  };
  for (const auto& [method, want] : cases) EXPECT_EQ(chat_calls_outcome(call(method, Json::array())), want) << method;
}

TEST_F(ChatCallsTest, LookupRefusesAndOpensStoredChatsForTheCallAlone) {
  struct Case {
    Json params;
    std::string want;
  };
  // A missing, non-string or empty session all count as naming no chat. `Other` is a proper name
  // but matches no session, because ids are compared by case and only `other` is stored.
  const std::vector<Case> cases = {
      {Json::object(), "error which chat?"},
      {Json{{"session", 7}}, "error which chat?"},
      {Json{{"session", ""}}, "error which chat?"},
      {Json{{"session", "Other"}}, "error there is no chat `Other` here"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_calls_outcome(call("chat_rename", c.params)), c.want) << c.params.dump();

  // Blanks at both ends go and each inner run, the tab included, becomes one blank. The title is
  // then checked in the answer and in the store, since the handle opened for the call is gone
  // afterwards.
  auto renamed = call("chat_rename", Json{{"session", "other"}, {"title", "  a   new\ttitle "}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["session"]["title"], "a new title");
  EXPECT_EQ(stored("other").title, "a new title");
  EXPECT_EQ(host->chats().resolve("other"), nullptr) << "a chat opened for one call is not kept";
}

// The fourth argument of find_chat asks the host to keep the chat; without it the chat lives only
// as long as some caller holds it. `first` and `second` stay in scope for the whole test, which is
// what lets the later lookups find the same handle instead of opening another.
TEST_F(ChatCallsTest, OneSessionHasOneHandle) {
  auto first = find_chat(*host, "other", "", false, {});
  auto second = find_chat(*host, "other", "", false, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second) << "calls that hold a chat opened for them share it";
  EXPECT_EQ(opens.load(), 2);  // the first chat and "other", once

  // A running turn makes a second handle harmful: steering or cancelling through it would miss the
  // turn. The keeping lookup must therefore adopt the held handle.
  run_turn(**first);
  auto kept = find_chat(*host, "other", "", true, {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *first) << "keeping a chat a call holds keeps that chat";
  // Even naming another model does not reopen the chat: the handle is the same, its turn still
  // runs and the count of openings stays at 2.
  auto again = find_chat(*host, "other", "mock:other", true, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "a kept running chat is never replaced";
  EXPECT_TRUE((*again)->is_turn_running());
  EXPECT_EQ(opens.load(), 2);
}

// An empty name is a refused request, an unknown name is a chat not found. Callers branch on the
// kind, so it is checked apart from the shown text.
TEST_F(ChatCallsTest, ALookupThatFindsNoChatSaysWhyByItsKind) {
  const struct {
    std::string session;
    UiErrorKind kind;
    std::string shown;
  } cases[] = {
      {"", UiErrorKind::Refused, "which chat?"},
      {"nobody", UiErrorKind::NotFound, "there is no chat `nobody` here"},
  };
  for (const auto& c : cases) {
    const auto found = find_chat(*host, c.session, "", false, {});
    ASSERT_FALSE(found) << c.session;
    EXPECT_EQ(found.error().kind, c.kind) << found.error();
    EXPECT_EQ(found.error().full_text(), c.shown);
  }
  // The token is stopped before the lookup begins. Although `other` exists, the answer must be
  // Stopped and not a chat or a NotFound.
  std::stop_source stopped;
  stopped.request_stop();
  const auto waited = find_chat(*host, "other", "", false, stopped.get_token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, UiErrorKind::Stopped) << waited.error();
}

TEST_F(ChatCallsTest, SteeringAnIdleChatIsRefusedAndAStoppedModeCheckIsAStop) {
  auto chat = host->current_chat();
  const auto steered = steer_chat(*chat, "faster");
  ASSERT_FALSE(steered);
  EXPECT_EQ(steered.error().kind, UiErrorKind::Refused) << steered.error();
  EXPECT_EQ(steered.error().full_text(), "no turn is running");
  std::stop_source stopped;
  stopped.request_stop();
  // With the stop already requested, the check must report the stop itself, so that a caller does
  // not take it for a verdict on the mode or the revision.
  const auto checked = check_execution_mode(*chat, ExecutionMode{}, 0, stopped.get_token());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, UiErrorKind::Stopped) << checked.error();
  EXPECT_EQ(checked.error().full_text(), kCallStopped);
}

// A model given to find_chat matters only when it opens a chat in order to keep it. Then a model
// that cannot be built fails the lookup and leaves nothing kept; a passing lookup ignores the same
// model and succeeds.
TEST_F(ChatCallsTest, AModelThatCannotBeSetFailsOnlyAKeepingLookup) {
  auto kept = find_chat(*host, "other", testing::kUnbuildableModel, true, {});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), testing::kUnbuildableRefusal);
  EXPECT_EQ(host->chats().resolve("other"), nullptr);
  auto passing = find_chat(*host, "other", testing::kUnbuildableModel, false, {});
  ASSERT_TRUE(passing) << passing.error();
  // `first` is already open, so the lookup returns it and `mock:x` is neither applied nor written
  // to the store.
  auto changed = find_chat(*host, "first", "mock:x", true, {});
  ASSERT_TRUE(changed);
  EXPECT_EQ(stored("first").model, std::nullopt) << "an open chat keeps its model";
}

// Neither call names a revision, yet both start from the same stored one. Exactly one may succeed;
// the other must be told of the change rather than overwrite it.
TEST_F(ChatCallsTest, ConcurrentModeChangesOfAnUnopenedChatFromOneRevisionOneWins) {
  CallResult second;
  // Declared after `second`, so that if the test leaves early the jthread joins before the result
  // it writes to is destroyed.
  std::jthread other;
  // The second call arrives while the first is opening the chat.
  on_open = [&] {
    // The hook runs inside the first call's opening. It starts the rival call and then holds the
    // opening back until that call waits on the opening lock, which makes the two overlap on every
    // run instead of by luck of timing.
    other = std::jthread([&] { second = call("chat_execution_mode", Json{{"session", "other"}, {"mode", "auto"}}); });
    qiv::testing::until([&] { return host->stored_chat_openings().lock.waiting() > 0; });
  };
  auto first = call("chat_execution_mode", Json{{"session", "other"}, {"mode", "plan"}});
  // The join comes before `second` is read: without it the read would race with the other thread's
  // write.
  other.join();
  // Either call may win, so only the fact that the results differ is asserted. The checks below
  // pick the loser's message and the winner's mode from `first`.
  ASSERT_NE(first.has_value(), second.has_value()) << chat_calls_outcome(first) << chat_calls_outcome(second);
  EXPECT_EQ(chat_calls_outcome(first ? second : first), "error the execution mode changed in another window");
  EXPECT_EQ(stored("other").execution_mode, first ? ExecutionMode::plan : ExecutionMode::auto_);
  // One step from 0, so the losing call raised nothing.
  EXPECT_EQ(stored("other").execution_mode_revision, 1u);
}

// The steps run in order against one stored chat, each resting on the revision the last one left.
// Asking for the mode already set keeps revision 0; `auto` from 0 gives 1; the same request again
// still names 0 and is refused, although the mode already is `auto`; `plan` from 1 gives 2.
TEST_F(ChatCallsTest, ExecutionModeChangesOnlyFromTheCurrentRevision) {
  struct Step {
    Json params;
    std::string want;  // "revision N" or the error
  };
  const std::vector<Step> steps = {
      {Json{{"session", "other"}, {"mode", "allow"}}, "error unknown variant `allow`, expected one of `plan`, `manual`, `auto`"},
      {Json{{"session", "other"}, {"mode", "manual"}}, "revision 0"},
      {Json{{"session", "other"}, {"mode", "auto"}, {"revision", 0}}, "revision 1"},
      {Json{{"session", "other"}, {"mode", "auto"}, {"revision", 0}}, "error the execution mode changed in another window"},
      {Json{{"session", "other"}, {"mode", "plan"}, {"revision", 1}}, "revision 2"},
  };
  for (const auto& s : steps) {
    auto answer = call("chat_execution_mode", s.params);
    const std::string got =
        answer ? "revision " + (*answer)["execution_mode_revision"].dump() : "error " + answer.error().full_text();
    EXPECT_EQ(got, s.want) << s.params.dump();
  }
  EXPECT_EQ(stored("other").execution_mode, ExecutionMode::plan);
}

// A title is tidied to single blanks; one past the bound is refused in
// the bound's words, never cut, and a blank one changes nothing.
TEST_F(ChatCallsTest, RenameTidiesRefusesALongTitleAndWaitsForTheTurn) {
  // As typed this is 40 + 3 + 39 = 82 characters, over the bound; tidied it is 40 + 1 + 39 = 80
  // and fits. It passes only because the length is measured after tidying.
  const std::string fits = std::string(40, 'x') + "   " + std::string(39, 'x');  // 80 once tidied
  ASSERT_TRUE(call("chat_rename", Json{{"session", "first"}, {"title", fits}}));
  const std::string tidy = std::string(40, 'x') + " " + std::string(39, 'x');
  EXPECT_EQ(stored("first").title, tidy);
  EXPECT_EQ(chat_calls_outcome(call("chat_rename", Json{{"session", "first"}, {"title", std::string(81, 'x')}})),
            "error a chat's title is at most 80 characters, without control characters");
  EXPECT_EQ(stored("first").title, tidy);
  // A blank title is answered as a success, so only the stored title shows that nothing was
  // changed.
  EXPECT_TRUE(call("chat_rename", Json{{"session", "first"}, {"title", "   "}}));
  EXPECT_EQ(stored("first").title, tidy);

  run_turn(*host->current_chat());
  EXPECT_EQ(chat_calls_outcome(call("chat_rename", Json{{"session", "first"}, {"title", "t"}})),
            "error this chat is working; rename it when it finishes");
  // The turn holds the chat until it ends: the mode is refused at once,
  // not changed after it unseen.
  EXPECT_EQ(chat_calls_outcome(call("chat_execution_mode", Json{{"session", "first"}, {"mode", "auto"}})),
            "error the agent is working; wait for the turn to finish or stop it");
  EXPECT_EQ(stored("first").execution_mode, ExecutionMode::manual);
}

// The chat_ methods act on the chat they are given, while plain `steer` and `cancel` act on the
// current chat. With nothing running, `cancel` still answers ok but chat_cancel reports an error.
TEST_F(ChatCallsTest, SteerAndCancelActOnTheRunningTurnOnly) {
  EXPECT_EQ(chat_calls_outcome(call("chat_steer", Json{{"session", "other"}, {"text", "x"}})), "error no turn is running");
  EXPECT_EQ(host->chats().resolve("other"), nullptr) << "steer opens nothing";
  EXPECT_EQ(chat_calls_outcome(call("cancel", Json::object())), "ok {}");
  EXPECT_EQ(chat_calls_outcome(call("steer", Json{{"text", "x"}})), "error no turn is running");

  auto [queue, scope] = run_turn(*host->current_chat());
  // Blank text is acknowledged like any other but never reaches the queue, which is why only one
  // message is taken below.
  EXPECT_EQ(chat_calls_outcome(call("chat_steer", Json{{"session", "first"}, {"text", "  "}})), R"(ok {"queued":true})");
  // Plain `steer` disregards the session it is sent: the text lands in the queue of the current
  // chat although `unknown` names no chat.
  EXPECT_EQ(chat_calls_outcome(call("steer", Json{{"session", "unknown"}, {"text", "left"}})), R"(ok {"queued":true})");
  const auto taken = queue->take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].text, "left");

  // Cancelling only signals the scope. The turn stays in the slot until whoever runs it clears it,
  // so a second cancel in between succeeds as well.
  EXPECT_EQ(chat_calls_outcome(call("chat_cancel", Json{{"session", "first"}})), "ok {}");
  EXPECT_TRUE(scope->is_cancelled());
  EXPECT_EQ(chat_calls_outcome(call("chat_cancel", Json{{"session", "first"}})), "ok {}") << "the slot still holds the turn";
  host->current_chat()->set_running_turn(std::nullopt);
  EXPECT_EQ(chat_calls_outcome(call("chat_cancel", Json{{"session", "first"}})), "error no turn is running");
}

// The page tells a refusal from a missing approval by its kind: another
// chat's approval is, for this chat, not there at all.
TEST_F(ChatCallsTest, AnApprovalOfAnotherChatIsNotFoundForThisOne) {
  // Each attempt below fails before a decision could be delivered, so the approval needs no slot
  // for one.
  const auto id = host->add_approval(PendingApproval{Json{{"session", "first"}}, nullptr});
  const auto elsewhere = answer_approval(*host, id, runtime::ApprovalDecision::deny, std::string("other"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, UiErrorKind::Refused);
  EXPECT_EQ(elsewhere.error().full_text(), kOtherConversation);
  // answer_approval itself reports the mismatch as Refused, but at the call boundary it becomes
  // NotFound, with the same words as an id that does not exist. `id + 1` is such an id, as only
  // one approval was added. The person's stamp keeps the person check from answering first.
  const struct {
    const char* method;
    Json params;
  } cases[] = {
      {"chat_approve", Json{{"session", "other"}, {"id", id}, {"decision", "deny"}}},
      {"chat_approve", Json{{"session", "first"}, {"id", id + 1}, {"decision", "deny"}}},
      {"approve", Json{{"id", id + 1}, {"decision", "deny"}}},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.method, c.params, persons());
    ASSERT_FALSE(answer) << c.params.dump();
    EXPECT_EQ(answer.error().kind, UiErrorKind::NotFound) << answer.error();
    EXPECT_EQ(answer.error().full_text(), kNoLongerPending);
  }
}

TEST_F(ChatCallsTest, AnApprovalIsAnsweredOnceAndOnlyForItsChat) {
  auto decision = std::make_shared<ApprovalDecisionSlot>();
  const auto id = host->add_approval(PendingApproval{Json{{"session", "first"}, {"asked_ms", 1}}, decision});
  auto other = host->add_approval(PendingApproval{Json{{"session", "other"}}, nullptr});
  // The session here is a number and belongs to no chat. It stays in the table to show that such
  // an entry does not upset reading or answering the others.
  host->add_approval(PendingApproval{Json{{"session", 5}}, nullptr});
  auto other_slot = std::make_shared<ApprovalDecisionSlot>();
  // The slot is attached after the approval was added, through the table's own accessor, so that
  // the later answer to `other` can be observed.
  host->approvals().with([&](auto& table) { table.at(other).decision = other_slot; });

  auto read = [&](std::string session) { return chat_approvals(*host, session); };
  EXPECT_EQ(read("first").size(), 1u);
  // The time of asking is kept with the approval but left out of what a chat is shown.
  EXPECT_FALSE(read("first")[0].contains("asked_ms"));
  EXPECT_EQ(read("First").size(), 0u);

  // In turn: a decision word that is not known, the right id through the wrong chat, and no id at
  // all. The results are compared by their beginning, because the unknown variant's message goes
  // on to list the accepted words.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"session", "first"}, {"id", id}, {"decision", "allow"}}, "error unknown variant `allow`"},
      {Json{{"session", "other"}, {"id", id}, {"decision", "deny"}}, "error that approval is no longer pending"},
      {Json{{"session", "first"}, {"decision", "deny"}}, "error that approval is no longer pending"},
  };
  for (const auto& [params, want] : refused) {
    EXPECT_TRUE(chat_calls_outcome(call("chat_approve", params, persons())).starts_with(want)) << params.dump();
  }
  EXPECT_EQ(read("first").size(), 1u) << "refusals leave the approval pending";

  const Json first_once = {{"session", "first"}, {"id", id}, {"decision", "allow_once"}};
  EXPECT_EQ(chat_calls_outcome(call("chat_approve", first_once, persons())), "ok {}");
  // given() returns a nested optional, and both layers must be filled for this to match, so a slot
  // still without an answer cannot pass.
  EXPECT_EQ(decision->given(), std::optional(std::optional(runtime::ApprovalDecision::allow_once)));
  // The first answer took the approval out of the table, so repeating the very same call finds
  // nothing pending and cannot decide twice.
  EXPECT_EQ(chat_calls_outcome(call("chat_approve", first_once, persons())),
            "error that approval is no longer pending");
  EXPECT_EQ(chat_calls_outcome(call("approve", Json{{"id", other}, {"decision", "deny"}}, persons())), "ok {}");
  EXPECT_EQ(other_slot->given(), std::optional(std::optional(runtime::ApprovalDecision::deny)));
  const auto published = events();
  // Only the two answers that went through publish an event. The three refusals, the repeated call
  // and the adding of approvals leave no trace here.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0]["kind"], "approval_closed");
  EXPECT_EQ(published[0]["id"], id);
  EXPECT_EQ(published[1]["id"], other);
}

// A saved token or a linked runtime (no person's stamp) answers no approval
// of a chat started here, by either door; the runtime that placed a chat
// here answers that chat's, for its own person.
TEST_F(ChatCallsTest, OnlyThePersonAnswersAnApprovalOfAChatStartedHere) {
  // Naming an origin makes this a chat placed by another runtime. It is kept open after the call,
  // so its approvals can be traced back to that origin.
  auto placed = call("chat_new", Json{{"origin", "rt-b"}, {"origin_project", "p-7"}, {"name", "Notes"}});
  ASSERT_TRUE(placed) << placed.error();
  const std::string there = (*placed)["session"];
  // The session is taken as Json rather than a string because one case needs an approval whose
  // session is null.
  const auto ask = [&](const Json& session) {
    return host->add_approval(PendingApproval{Json{{"session", session}}, std::make_shared<ApprovalDecisionSlot>()});
  };
  const std::string refusal =
      "error approvals of chats started here are answered only from this computer's window or a signed-in page";
  struct Case {
    const char* what;
    Json session;  // of the approval
    bool by_chat;  // chat_approve, else approve
    CallStamp stamp;
    std::string outcome;
  };
  // An empty stamp succeeds only where the chat is known to be placed here from elsewhere. An
  // approval with no session, or with one that no open chat answers to, cannot be shown to be such
  // a chat and is refused like a local one.
  const Case cases[] = {
      {"this computer's chat, by approve", "first", false, {}, refusal},
      {"this computer's chat, by chat_approve", "first", true, {}, refusal},
      {"an approval of no chat", nullptr, false, {}, refusal},
      {"a chat of no open handle", "gone", false, {}, refusal},
      {"the person, by approve", "first", false, persons(), "ok {}"},
      {"the person, by chat_approve", "first", true, persons(), "ok {}"},
      {"a chat placed here, by approve", there, false, {}, "ok {}"},
      {"a chat placed here, by chat_approve", there, true, {}, "ok {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = ask(c.session);
    Json params{{"id", id}, {"decision", "deny"}};
    if (c.by_chat) params["session"] = c.session;
    EXPECT_EQ(chat_calls_outcome(call(c.by_chat ? "chat_approve" : "approve", params, c.stamp)), c.outcome);
    const bool answered = c.outcome == "ok {}";
    EXPECT_EQ(host->approvals().items().size(), answered ? 0u : 1u) << "a refusal leaves the approval pending";
    // Clears the refused approval as the person, so every case starts from an empty table and the
    // counts of 0 and 1 above hold.
    if (!answered) {
      EXPECT_TRUE(call("approve", Json{{"id", id}, {"decision", "deny"}}, persons()));
    }
  }
  // An approval no longer pending is said so, whoever asks.
  EXPECT_EQ(chat_calls_outcome(call("approve", Json{{"id", 999}, {"decision", "deny"}})),
            "error that approval is no longer pending");
}

// The typed view exists only if the entry is an object, its session is a string and its request
// parses. Any other shape gives an empty result instead of an error: a numeric or missing session,
// a request whose action is a number, or an array in place of the entry.
TEST(ApprovalEntryRequest, OnlyATypedRequestOfATextSession) {
  runtime::ApprovalRequest request;
  request.action = "files.write";
  request.summary = "write a.md";
  const Json written = rec::write_value(request);
  auto typed = approval_entry_request(7, Json{{"request", written}, {"session", "s"}, {"asked_ms", 1}});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->id, 7u);
  EXPECT_EQ(typed->session, "s");
  EXPECT_EQ(typed->request.action, "files.write");
  EXPECT_FALSE(approval_entry_request(7, Json{{"request", written}, {"session", 5}}));
  EXPECT_FALSE(approval_entry_request(7, Json{{"request", written}}));
  EXPECT_FALSE(approval_entry_request(7, Json{{"request", Json{{"action", 1}}}, {"session", "s"}}));
  EXPECT_FALSE(approval_entry_request(7, Json::array()));
}

// No session is named, so the change falls on the current chat, `first`. It moves the revision
// from 0 to 1 and publishes exactly one event, carrying the new summary.
TEST_F(ChatCallsTest, WorkspaceExecutionModePublishesTheSummary) {
  auto answer = call("execution_mode", Json{{"mode", "auto"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["execution_mode"], "auto");
  EXPECT_EQ((*answer)["running"], false);
  const auto published = events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["kind"], "summary");
  EXPECT_EQ(published[0]["summary"]["execution_mode_revision"], 1);
  EXPECT_EQ(stored("first").execution_mode, ExecutionMode::auto_);
}

// The pair of origin and origin project decides the project: two identical requests get one
// project but two sessions. The name is trimmed on the way, from ` Notes ` to `Notes`.
TEST_F(ChatCallsTest, NewChatsPlacedHereShareTheOriginsProject) {
  const Json params = {{"origin", "rt-b"}, {"origin_project", "p-7"}, {"name", " Notes "}};
  auto first = call("chat_new", params);
  auto second = call("chat_new", params);
  ASSERT_TRUE(first && second) << chat_calls_outcome(first) << chat_calls_outcome(second);
  EXPECT_EQ((*first)["project"], (*second)["project"]);
  EXPECT_EQ((*first)["project"]["name"], "Notes");
  EXPECT_NE((*first)["session"], (*second)["session"]);
  for (const auto& answer : {*first, *second}) {
    const std::string session = answer["session"];
    EXPECT_NE(host->chats().resolve(session), nullptr) << "a new chat is kept";
    // Json keeps members in the order they were written, so this pins `participants` as the first
    // member of the session object, not merely as present.
    EXPECT_EQ(answer["summary"]["session"].begin().key(), "participants");
    EXPECT_EQ(answer["summary"]["session"]["participants"], Json::array());
    EXPECT_EQ(answer["summary"]["location"]["session"], session);
  }

  // Origin and origin project must come together, since either alone does not identify the
  // project. An origin with a colon in it is refused as well.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"origin_project", "p-7"}}, "error a chat placed here names where it comes from"},
      {Json{{"origin", "rt-b"}}, "error a chat placed here names where it comes from"},
      {Json{{"origin", "rt:b"}, {"origin_project", "p-7"}}, "error the origin `rt:b` holds \":\""},
  };
  for (const auto& [p, want] : refused) EXPECT_EQ(chat_calls_outcome(call("chat_new", p)), want) << p.dump();

  CallStamp stamp;
  // When the stamp says which runtime is asking, the origin in the parameters has to agree with
  // it; with an empty stamp, as in the calls above, there is nothing to compare.
  stamp.origin = "rt-c";
  EXPECT_EQ(chat_calls_outcome(call("chat_new", params, stamp)),
            "error a chat placed here comes from the runtime that asks, not `rt-b`");
  stamp.origin = "rt-b";
  EXPECT_TRUE(call("chat_new", params, stamp));
  const Json unbuildable = {{"origin", "rt-b"}, {"origin_project", "p-7"}, {"model", testing::kUnbuildableModel}};
  EXPECT_EQ(chat_calls_outcome(call("chat_new", unbuildable)), "error " + std::string(testing::kUnbuildableRefusal));
}

TEST_F(ChatCallsTest, ParticipantsOfTheChatOrNullWhenTheyCannotBeRead) {
  // ASSERT_TRUE inside a lambda leaves only the lambda, so a failed put is reported but the test
  // goes on.
  auto put = [&](std::string id, std::string owner, std::optional<std::string> parent, std::optional<std::string> to) {
    Json v = {{"id", id}, {"project", project.id}, {"owner", owner}};
    if (parent) v["parent"] = *parent;
    if (to) v["report_to"] = *to;
    ASSERT_TRUE(store::store_record_put(*store, orchestrate::kTaskRecordKind, id, project.id, v));
  };
  // `t1` belongs to the chat through report_to, and `t2` only through its parent `t1`. Both owners
  // are expected, sorted by name and not in the order stored.
  put("t1", "zed", std::nullopt, "first");
  put("t2", "amy", "t1", std::nullopt);
  // The chat is already in manual mode, so this call changes nothing and serves only to obtain a
  // fresh summary.
  auto summary = call("chat_execution_mode", Json{{"session", "first"}, {"mode", "manual"}});
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["session"]["participants"], (Json{"amy", "zed"}));
  // A task without an owner makes the participants unreadable, though it has no link to this chat.
  // They turn to null, which is distinct from an empty list, and the rest of the summary still
  // answers.
  put("t3", "", std::nullopt, std::nullopt);
  summary = call("chat_execution_mode", Json{{"session", "first"}, {"mode", "manual"}});
  ASSERT_TRUE(summary);
  EXPECT_TRUE((*summary)["session"]["participants"].is_null());
  EXPECT_EQ((*summary)["running"], false);
}

TEST_F(ChatCallsTest, RenameSessionAndModelOnTheIdleCurrentChat) {
  put_session("abc-1");
  put_session("abc-2");
  struct Step {
    const char* method;
    Json params;
    std::string want;
  };
  // Ids may be shortened: `fir` finds `first` and `oth` finds `other`. `abc` fits both abc-1 and
  // abc-2, so it is answered ok but renames neither, as the empty titles below show. A rename
  // without an id goes to the current chat.
  const std::vector<Step> steps = {
      {"rename_session", Json{{"title", " Notes  today "}}, "ok"},
      {"rename_session", Json{{"id", "fir"}, {"title", "Current again"}}, "ok"},
      {"rename_session", Json{{"id", "oth"}, {"title", "Stored one"}}, "ok"},
      {"rename_session", Json{{"id", "abc"}, {"title", "Ambiguous"}}, "ok"},
      {"rename_session", Json{{"id", "abc-1"}, {"title", "   "}}, "ok"},
      {"model", Json{{"spec", "mock:better"}}, "ok"},
      {"model", Json{{"spec", testing::kUnbuildableModel}}, "error " + std::string(testing::kUnbuildableRefusal)},
  };
  for (const auto& s : steps) {
    auto answer = call(s.method, s.params);
    EXPECT_EQ(answer ? "ok" : "error " + answer.error().full_text(), s.want) << s.params.dump();
  }
  EXPECT_EQ(stored("first").title, "Current again");
  EXPECT_EQ(stored("other").title, "Stored one");
  EXPECT_EQ(stored("abc-1").title, "");
  EXPECT_EQ(stored("abc-2").title, "");
  // The later, unbuildable model was refused without disturbing the one set before it.
  EXPECT_EQ(stored("first").model, "mock:better");
  const auto published = events();
  // Seven steps of which six succeed, and six events: the refused model change adds none. Index 1
  // belongs to the second rename.
  ASSERT_EQ(published.size(), 6u);
  EXPECT_EQ(published[1]["summary"]["session"]["title"], "Current again");
  EXPECT_FALSE(published[1]["summary"]["session"].contains("participants"));

  auto kept = find_chat(*host, "other", "", true, {});
  ASSERT_TRUE(kept);
  run_turn(**kept);
  EXPECT_EQ(chat_calls_outcome(call("rename_session", Json{{"id", "other"}, {"title", "x"}})),
            "error this chat is working; rename it when it finishes");
  run_turn(*host->current_chat());
  EXPECT_EQ(chat_calls_outcome(call("model", Json{{"spec", "mock:x"}})),
            "error the agent is working; wait for the turn to finish or stop it");
}

// `other` is not open, so the change must reach the store through a chat opened for the call. A
// refused model leaves the stored one as it was, and a running turn blocks any change.
TEST_F(ChatCallsTest, ChatModelChangesAnIdleChatOnly) {
  auto answer = call("chat_model", Json{{"session", "other"}, {"spec", "mock:fast"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(stored("other").model, "mock:fast");
  EXPECT_EQ(chat_calls_outcome(call("chat_model", Json{{"session", "other"}, {"spec", testing::kUnbuildableModel}})),
            "error " + std::string(testing::kUnbuildableRefusal));
  EXPECT_EQ(stored("other").model, "mock:fast");
  run_turn(*host->current_chat());
  EXPECT_EQ(chat_calls_outcome(call("chat_model", Json{{"session", "first"}, {"spec", "mock:x"}})),
            "error the agent is working; wait for the turn to finish or stop it");
  EXPECT_EQ(stored("first").model, std::nullopt);
}

TEST_F(ChatCallsTest, ContextOfALiveTurnIsItsLastRequest) {
  // An idle chat's next request is measured without a model.
  auto idle = call("chat_context", Json{{"session", "first"}});
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ((*idle)["source"], "preview");
  auto control = interact::TurnControl::make();
  // The turn shares its queue and scope with the control, and also carries the control itself,
  // through which the chat learns of the context events noted below.
  RunningTurn turn{"go", control->steer, control->cancel, control};
  host->current_chat()->set_running_turn(turn);
  // While a turn is live, the preview given to an idle chat is no longer offered: until the first
  // request is reported there is no context to show.
  EXPECT_EQ(chat_calls_outcome(call("chat_context", Json{{"session", "first"}})), "error no context yet");
  runtime::ContextReport first, second;
  first.total = 10;
  second.total = 20;
  second.role = "synthesize";
  // The reports total 10 and then 20, with an unrelated step event between them. The view must
  // show 20, the latest report, and neither the first nor a sum of 30.
  control->note_event(runtime::event::Context{first});
  control->note_event(runtime::event::Step{2});
  control->note_event(runtime::event::Context{second});
  auto view = call("chat_context", Json{{"session", "first"}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["source"], "last_request");
  EXPECT_EQ((*view)["total"], 20);
  EXPECT_EQ((*view)["report"]["role"], "synthesize");
  EXPECT_FALSE(view->contains("next_turn"));
}

// Calls chat_read through a dispatcher built from its own services instead of the host's, so a
// test can replace how turns are rendered and step in between the stages of a read.
class ChatReadTest : public ChatCallsTest {
 protected:
  ChatReadTest() {
    // Reduces each turn to its input text, so a page becomes a plain list such as `t1`, `t2` and
    // its bounds can be checked without real rendering.
    services.transcript_entries = [](const TranscriptPage& page) -> std::expected<Json, UiError> {
      Json inputs = Json::array();
      for (const auto& turn : page.turns) inputs.push_back(turn.value("input", ""));
      return inputs;
    };
  }

  // The dispatcher is made anew for each call, so hooks a test sets on `services` beforehand take
  // effect.
  CallResult read(Json params) { return method_dispatcher(services)->call(*host, "chat_read", params, {}); }

  // Stores `n` turns "t0", "t1", ... of the session.
  void store_turns(const std::string& session, std::uint32_t n) {
    // Numbering goes on from the stored turn count, so a second call appends rather than
    // overwrites. The record is written back with the raised count at the end; the count is what
    // the next call starts from.
    SessionRecord record = stored(session);
    for (std::uint32_t i = record.turn_count; i < record.turn_count + n; ++i) {
      ASSERT_TRUE(store::testing::put_turn(*store, session, i, Json{{"input", "t" + std::to_string(i)}}));
    }
    record.turn_count += n;
    ASSERT_TRUE(store::store_session_put(*store, session, record.project, *record.write_json()));
  }

  static std::string range(const Json& transcript) {
    if (transcript.empty()) return "none";
    return transcript.front().get<std::string>() + ".." + transcript.back().get<std::string>();
  }

  ChatCallServices services;
};

TEST_F(ChatReadTest, PagesOfTheStoredTranscript) {
  // With 45 turns the default page of 30 is the tail, t15 to t44. `before` is exclusive: 15 gives
  // t0 to t14, and 3 with a limit of 2 gives t1 and t2. A `before` past the end acts as the end, a
  // negative limit falls back to 30, and a limit of 0 gives an empty page.
  store_turns("other", 45);
  struct Case {
    Json params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Json{{"session", "other"}}, "t15..t44"},
      {Json{{"session", "other"}, {"before", 15}}, "t0..t14"},
      {Json{{"session", "other"}, {"before", 100}}, "t15..t44"},
      {Json{{"session", "other"}, {"limit", 2}, {"before", 3}}, "t1..t2"},
      {Json{{"session", "other"}, {"limit", -1}}, "t15..t44"},
      {Json{{"session", "other"}, {"limit", 0}}, "none"},
  };
  for (const auto& c : cases) {
    auto answer = read(c.params);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(range((*answer)["transcript"]), c.want) << c.params.dump();
  }
  auto idle = read(Json{{"session", "other"}});
  ASSERT_TRUE(idle);
  // Compares the keys in sequence, so both the set of members and their order in the answer are
  // fixed.
  EXPECT_EQ(std::vector<std::string>({"summary", "transcript", "running", "live", "seq", "approvals"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [key, value] : idle->items()) keys.push_back(key);
              return keys;
            }());
  EXPECT_TRUE((*idle)["running"].is_null());
  EXPECT_EQ((*idle)["live"], Json::array());
  EXPECT_EQ((*idle)["approvals"], Json::array());
  EXPECT_EQ(host->chats().resolve("other"), nullptr) << "reading keeps nothing";
}

// The live part has to be read before the transcript. In the other order, a turn that ended in
// between would be missing from the stored turns and from the running ones; this way it may show
// up in both but cannot vanish.
TEST_F(ChatReadTest, ATurnEndingWhileTheChatIsReadIsNeverLost) {
  run_turn(*host->current_chat());
  host->publish_event(Json{{"kind", "turn_started"}, {"session", "first"}, {"input", "go"}});
  host->add_approval(PendingApproval{Json{{"session", "first"}}, nullptr});
  // The turn is stored and ends after the live part was read.
  services.before_transcript = [&] {
    store_turns("first", 1);
    host->current_chat()->set_running_turn(std::nullopt);
    host->publish_event(Json{{"kind", "turn_finished"}, {"session", "first"}});
  };
  auto answer = read(Json{{"session", "first"}});
  ASSERT_TRUE(answer) << answer.error();
  // The answer still calls the turn running, because that was read before the hook, while the
  // transcript already holds it as `t0`.
  EXPECT_EQ((*answer)["running"], "go");
  ASSERT_EQ((*answer)["live"].size(), 1u);
  EXPECT_EQ((*answer)["live"][0]["kind"], "turn_started");
  // The sequence number stops at the turn's start. A reader that asks for events after it
  // therefore still receives `turn_finished`, and learns that the turn is over.
  EXPECT_EQ((*answer)["seq"], (*answer)["live"][0]["seq"]);
  EXPECT_EQ((*answer)["transcript"], (Json{"t0"}));
  EXPECT_EQ((*answer)["approvals"].size(), 1u);
}

}  // namespace
}  // namespace qiv::ui
