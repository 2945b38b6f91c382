// Sending, approving, steering and cancelling through Host::call, with the
// host's real chat turns on the real engine, whose model asks to write a
// file.
#include "qiv/ui/chat/send.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"
#include "qiv/ui/chat/command.hpp"
#include "qiv/sdk/runtime.hpp"

namespace qiv::ui {
namespace {

using testing::ChatFixture;
using testing::NoteModel;

// Folds both outcomes into one text, so a single comparison checks the whole answer or the whole
// refusal, such as `ok {"started":true}` or `error nothing to send`.
std::string outcome(const CallResult& r) { return r ? "ok " + r->dump() : "error " + r.error().full_text(); }

// Runs each test against a host opened on the rebuilt runtime, with one event receiver that the
// test reads in order. Member order matters here: the model goes into the runtime, the runtime
// must be rebuilt before the host opens, and the receiver needs the host's event hub.
class SendTest : public ::testing::Test, protected ChatFixture {
 protected:
  SendTest() {
    // A test that goes wrong fails instead of waiting for ever.
    watchdog_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      // The predicate is always false, so the wait ends only after 60 seconds or on a stop
      // request. It answers false both ways, so `give_up_` is also stopped at teardown, when the
      // test body no longer reads events. The mutex is local because it guards nothing; the wait
      // merely needs a lock.
      if (!cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; })) give_up_.request_stop();
    });
  }
  ~SendTest() override {
    // The host is closed while the watchdog still runs. The stop request then wakes the watchdog
    // at once, so that joining it does not take the rest of its 60 seconds.
    host->close();
    watchdog_.request_stop();
  }

  static CallRoutes chat_routes() {
    CallRoutes routes;
    return routes;
  }

  // As the person's own page or window calls, who answers approvals.
  CallResult call(std::string_view method, const Json& params) {
    CallStamp persons;
    persons.person = true;
    return host->call(method, params, persons, {});
  }

  // The next events up to and including the first of that kind (of that
  // session, when given).
  std::vector<Json> until(std::string_view kind, std::optional<std::string> session = std::nullopt) {
    std::vector<Json> seen;
    for (;;) {
      auto got = events_.recv(give_up_.get_token());
      auto* event = std::get_if<HostEvent>(&got);
      // Anything but an event ends the wait, as when the watchdog gives up. The failure is
      // recorded without stopping the test, and an empty object is added so that callers can still
      // take `back()`.
      if (!event) {
        std::string came;
        for (const auto& e : seen) came += e.dump() + "\n";
        ADD_FAILURE() << "no `" << kind << "` event came after:\n" << came;
        seen.push_back(Json::object());
        return seen;
      }
      seen.push_back(**event);
      // Kind and session must match on the same event. Events of other kinds or chats are still
      // collected on the way.
      if ((**event)["kind"] == kind && (!session || (**event)["session"] == *session)) return seen;
    }
  }

  static std::vector<std::string> kinds(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["kind"].get<std::string>());
    return out;
  }

  std::string note() {
    std::ifstream in(std::filesystem::path(*project.workspace) / "note.md");
    // A file that does not open reads as "(none)", which keeps "never written" apart from an empty
    // file, which reads as "".
    if (!in) return "(none)";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The task each turn's model was given, and the pictures sent with it.
  std::vector<std::string> tasks() const {
    std::vector<std::string> out;
    for (const auto& seen : model->seen()) out.push_back(seen.task);
    return out;
  }
  std::vector<std::vector<std::string>> pictures() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& seen : model->seen()) out.push_back(seen.pictures);
    return out;
  }

  const std::shared_ptr<NoteModel> model = std::make_shared<NoteModel>(true);
  // The comma expression turns the rebuild into a member initializer, which makes it run after
  // `model` exists and before `host` opens. The value of the flag itself is not used.
  const bool rebuilt_ = (rebuild_runtime([this](sdk::QivBuilder& builder) { builder.provider(model).files(true); }),
                         true);
  std::shared_ptr<Host> host = open_host(chat_routes());
  // Subscribed before any test body makes a call, so a turn's first events are seen too.
  BroadcastReceiver<HostEvent> events_ = host->event_hub().subscribe();
  std::stop_source give_up_;
  std::jthread watchdog_;
};

TEST_F(SendTest, ASentMessageAsksWritesAfterApprovalAndFinishes) {
  // An `ask` given as text rather than a boolean does not refuse the send, and the approval is
  // still asked for.
  EXPECT_EQ(outcome(call("send", Json{{"text", "hello note"}, {"ask", "no"}})), R"(ok {"started":true})");
  auto before = until("approval");
  const auto seen = kinds(before);
  // An assertion, because the two lines below index into the list.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "turn_started");
  EXPECT_EQ(seen[1], "working");
  // The text comes as two deltas: its last word is held back until the
  // next event, so a key cut across deltas is scrubbed whole.
  std::vector<std::string> texts;
  for (const auto& e : before) {
    if (e["kind"] == "text") texts.push_back(e["text"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Writing the ", "note."}));
  for (std::size_t i = 1; i < before.size(); ++i) {
    EXPECT_EQ(before[i]["seq"].get<std::uint64_t>(), before[i - 1]["seq"].get<std::uint64_t>() + 1)
        << "numbered events follow one another";
  }
  const Json approval = before.back();
  EXPECT_EQ(approval["session"], "first");

  auto hello = call("hello", Json::object());
  ASSERT_TRUE(hello) << hello.error();
  // The greeting's number is at least that of the approval already received, and none of its live
  // events is numbered above it. A page can thus show the live events and go on with higher
  // numbers without showing one twice.
  const auto hello_seq = (*hello)["seq"].get<std::uint64_t>();
  EXPECT_GE(hello_seq, approval["seq"].get<std::uint64_t>());
  ASSERT_TRUE((*hello)["live"].is_array());
  EXPECT_FALSE((*hello)["live"].empty());
  for (const auto& e : (*hello)["live"]) EXPECT_LE(e["seq"].get<std::uint64_t>(), hello_seq);

  // The turn is waiting at its approval, and that counts as working.
  EXPECT_EQ(outcome(call("send", Json{{"text", "again"}})), "error the agent is already working");
  EXPECT_EQ(note(), "(none)") << "nothing is written before the approval";

  EXPECT_EQ(outcome(call("approve", Json{{"id", approval["id"]}, {"decision", "allow_once"}})), "ok {}");
  // This list begins after the approval event, so the closing of the card and the tool's result
  // must both come between the answer and the end of the turn.
  auto after = until("turn_finished");
  const Json finished = after.back();
  EXPECT_EQ(finished["ok"], true);
  EXPECT_TRUE(finished["summary"].is_object());
  // Another `working` event has to follow the end of the turn; the test fails if it does not come.
  until("working");
  bool closed = false, result_ok = false;
  for (const auto& e : after) {
    if (e["kind"] == "approval_closed" && e["id"] == approval["id"]) closed = true;
    // Each tool result overwrites the flag, so the last one decides.
    if (e["kind"] == "event" && e["event"]["type"] == "tool_result") result_ok = e["event"]["ok"] == true;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(result_ok);
  // The model writes the text of the message it was sent, which ties the file to this very turn.
  EXPECT_EQ(note(), "hello note");
  // An approval can be answered once; the same id is refused afterwards.
  EXPECT_EQ(outcome(call("approve", Json{{"id", approval["id"]}, {"decision", "allow_once"}})),
            "error that approval is no longer pending");
}

TEST_F(SendTest, TheSameOnASecondChatWhereOnlyItsSessionApproves) {
  EXPECT_EQ(outcome(call("chat_send", Json{{"session", "other"}, {"text", "second"}})), R"(ok {"started":true})");
  EXPECT_NE(host->chats().resolve("other"), nullptr) << "a chat sent to is kept";
  const Json approval = until("approval").back();
  EXPECT_EQ(approval["session"], "other");
  // The wrong chat gets the same refusal as for an approval that is gone, and the attempt does not
  // use the approval up: the right chat's answer below still succeeds.
  EXPECT_EQ(outcome(call("chat_approve", Json{{"session", "first"}, {"id", approval["id"]}, {"decision", "allow_once"}})),
            "error that approval is no longer pending");
  EXPECT_EQ(outcome(call("chat_approve", Json{{"session", "other"}, {"id", approval["id"]}, {"decision", "allow_once"}})),
            "ok {}");
  const Json finished = until("turn_finished", "other").back();
  EXPECT_EQ(finished["ok"], true);
  EXPECT_EQ(note(), "second");
}

TEST_F(SendTest, DenyWritesNothingAndASteerReachesTheTurn) {
  ASSERT_TRUE(call("send", Json{{"text", "x"}}));
  const Json approval = until("approval").back();
  // The steer is sent while the turn waits at its approval. It is only queued then, and the
  // `steered` event is looked for after the decision.
  EXPECT_EQ(outcome(call("steer", Json{{"text", "use markdown"}})), R"(ok {"queued":true})");
  EXPECT_EQ(outcome(call("approve", Json{{"id", approval["id"]}, {"decision", "deny"}})), "ok {}");
  auto after = until("turn_finished");
  bool steered = false, denied = false;
  for (const auto& e : after) {
    if (e["kind"] != "event") continue;
    if (e["event"]["type"] == "steered") steered = e["event"]["text"] == "use markdown";
    // A denied call is not run: the engine reports the decision.
    if (e["event"]["type"] == "approval_resolved") denied = e["event"]["decision"] == "deny";
  }
  EXPECT_TRUE(steered);
  EXPECT_TRUE(denied);
  EXPECT_EQ(note(), "(none)");
}

TEST_F(SendTest, CancelEndsTheTurn) {
  ASSERT_TRUE(call("send", Json{{"text", "x"}}));
  until("approval");
  // Cancelling needs no answer to the pending approval: the turn ends as cancelled and the file is
  // not written.
  EXPECT_EQ(outcome(call("cancel", Json::object())), "ok {}");
  const Json finished = until("turn_finished").back();
  EXPECT_EQ(finished["cancelled"], true);
  EXPECT_EQ(note(), "(none)");
  // The chat is asked again only after the `working` event that follows the end, when it must
  // report that no turn is running.
  until("working");
  EXPECT_EQ(outcome(call("chat_cancel", Json{{"session", "first"}})), "error no turn is running");
}

// The turn holds the chat until it ends, here at its approval card, which
// may wait for the person for minutes: a mode change answers at once, and
// nothing of it is applied once the turn has ended.
TEST_F(SendTest, AModeChangeWhileTheTurnWaitsAtItsApprovalAnswersAtOnce) {
  // The mode and revision the page shows, and a mode other than it.
  const auto shown = [&] {
    auto summary = call("summary", Json::object());
    EXPECT_TRUE(summary);
    return summary ? std::make_pair((*summary)["execution_mode"].get<std::string>(),
                                    (*summary)["execution_mode_revision"].get<std::uint64_t>())
                   : std::make_pair(std::string(), std::uint64_t{0});
  };
  const auto [mode, revision] = shown();
  // Always differs from the current mode, so a change applied by mistake would show: "plan" gives
  // "manual", while "manual" and "auto" give "plan".
  const std::string other = mode == "plan" ? "manual" : "plan";
  const SessionRecord kept = stored("first");
  ASSERT_TRUE(call("send", Json{{"text", "x"}}));
  const Json approval = until("approval").back();
  // The same change through the current chat's method and the named chat's. Both carry the
  // revision just shown, so a refusal comes from the running turn and not from an outdated
  // revision.
  const struct {
    const char* method;
    Json params;
  } changes[] = {
      {"execution_mode", Json{{"mode", other}, {"revision", revision}}},
      {"chat_execution_mode", Json{{"session", "first"}, {"mode", other}, {"revision", revision}}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.method);
    std::promise<CallResult> answered;
    auto answer = answered.get_future();
    // Asked on a thread of its own so that this one can stop waiting after 10 seconds. The thread
    // is declared after the promise it sets, so it is joined before the promise is destroyed, also
    // on the early return.
    std::jthread asking([&] { answered.set_value(call(change.method, change.params)); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer while the turn waits at its approval";
      // The turn's end lets the waiting call go.
      (void)call("cancel", Json::object());
      return;
    }
    EXPECT_EQ(outcome(answer.get()), "error the agent is working; wait for the turn to finish or stop it");
  }
  EXPECT_EQ(stored("first").execution_mode, kept.execution_mode);
  EXPECT_EQ(stored("first").execution_mode_revision, kept.execution_mode_revision);
  // The card still waits, and is answered as it was asked.
  EXPECT_EQ(outcome(call("approve", Json{{"id", approval["id"]}, {"decision", "deny"}})), "ok {}");
  until("turn_finished");
  EXPECT_EQ(stored("first").execution_mode_revision, kept.execution_mode_revision)
      << "a refused change was applied after the turn";
  const auto [now, now_revision] = shown();
  EXPECT_EQ(now_revision, revision);
  const std::string next = now == "plan" ? "auto" : "plan";
  // The revision read before the turn is still the current one, so the change is now accepted and
  // raises it by exactly one, for example from 0 to 1.
  auto changed = call("execution_mode", Json{{"mode", next}, {"revision", now_revision}});
  ASSERT_TRUE(changed) << changed.error().full_text();
  EXPECT_EQ((*changed)["execution_mode"], next);
  EXPECT_EQ((*changed)["execution_mode_revision"], now_revision + 1);
}

TEST(CommandLineParse, SlashCommandsAndPlainLines) {
  // The ideographic space U+3000 is trimmed like an ordinary one. A slash followed by a space is
  // no command, yet a slash followed by a tab is one with an empty name and "x" as its argument.
  const std::vector<std::pair<std::string, std::optional<CommandLine>>> cases = {
      {"/status", CommandLine{"status", ""}},
      {"  \u3000/model  mock:fast  ", CommandLine{"model", "mock:fast"}},
      {"/\tx", CommandLine{"", "x"}},
      {"/", std::nullopt},
      {"/ status", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(command_line_parse(line), want) << line;
  }
}

TEST_F(SendTest, CommandLinesAnswerAReportOrSendTheirText) {
  EXPECT_EQ(outcome(call("command", Json{{"line", "  "}})), R"(ok {"report":{"blocks":[]}})");
  EXPECT_EQ(outcome(call("command", Json{{"line", "/nope now"}})),
            R"(ok {"report":{"blocks":[{"type":"text","text":"Unknown command /nope. /help lists commands.","tone":"warning"}]}})");
  // Even an unknown command is followed by a `summary` event.
  EXPECT_EQ(until("summary").back()["kind"], "summary");
  // A plain line is trimmed and its turn is started by this call itself: the approval below comes
  // without a separate `send`.
  EXPECT_EQ(outcome(call("command", Json{{"line", " hello "}})),
            R"(ok {"report":{"blocks":[]},"effect":{"type":"submit","text":"hello"}})");
  until("approval");
  EXPECT_EQ(outcome(call("command", Json{{"line", "/help"}})),
            "error the agent is working; wait for the turn to finish or stop it");
  EXPECT_EQ(outcome(call("cancel", Json::object())), "ok {}");
  until("turn_finished");
  // Just one task reached the model, so neither the blank line nor the slash commands were sent as
  // messages.
  EXPECT_EQ(tasks(), (std::vector<std::string>{"hello"}));
}

TEST_F(SendTest, RefusalsBeforeTheTurn) {
  struct Case {
    const char* method;
    Json params;
    std::string want;
  };
  // Several cases also fix which check wins. Blank text is refused even with a picture, a missing
  // text is reported before a missing session, and nine names of a missing file give the count
  // refusal, not the one about the file. For the mode, "auto" fails as a different mode and
  // "manual" with revision 1 as a different revision.
  const std::vector<Case> cases = {
      {"send", Json{{"text", "   "}, {"images", {"a.png"}}}, "error nothing to send"},
      {"chat_send", Json::array(), "error nothing to send"},
      {"chat_send", Json{{"text", "x"}}, "error which chat?"},
      {"chat_send", Json{{"text", "x"}, {"session", "other"}, {"model", testing::kUnbuildableModel}},
       "error " + std::string(testing::kUnbuildableRefusal)},
      {"send", Json{{"text", "x"}, {"execution_mode", "auto"}},
       "error the execution mode changed; review it and send again"},
      {"send", Json{{"text", "x"}, {"execution_mode", "manual"}, {"execution_mode_revision", 1}},
       "error the execution mode changed; review it and send again"},
      {"send", Json{{"text", "x"}, {"execution_mode", "fast"}},
       "error unknown variant `fast`, expected one of `plan`, `manual`, `auto`"},
      {"send", Json{{"text", "x"}, {"images", {"../secret.png"}}},
       "error `../secret.png` is outside the project folder; use a path relative to it"},
      {"send", Json{{"text", "x"}, {"images", {"missing.png"}}}, "error there is no file missing.png"},
      {"send", Json{{"text", "x"}, {"images", Json(std::vector<std::string>(9, "missing.png"))}},
       "error at most 8 images go with one message"},
      {"send", Json{{"text", "x"}, {"images", {"big.png"}}}, "error big.png is larger than 3.5 MB; make it smaller"},
  };
  // The 8 signature bytes and 3,500,000 more make 3,500,008, just over the limit. The stream is a
  // temporary, so the file is closed and fully written before the first call.
  std::ofstream(std::filesystem::path(*project.workspace) / "big.png")
      << "\x89PNG\r\n\x1a\n" + std::string(3'500'000, 'x');
  for (const auto& c : cases) EXPECT_EQ(outcome(call(c.method, c.params)), c.want) << c.params.dump();
  EXPECT_EQ(host->chats().resolve("other"), nullptr) << "a chat whose model cannot be set is not kept";

  std::ofstream(std::filesystem::path(*project.workspace) / "shot.png") << "\x89PNG\r\n\x1a\n....";
  // The right mode without a revision is accepted, and the image entry 4, which is not text, is
  // passed over: one picture is counted below.
  EXPECT_EQ(outcome(call("send", Json{{"text", "look"}, {"images", {"shot.png", 4}}, {"execution_mode", "manual"}})),
            R"(ok {"started":true})");
  until("approval");
  EXPECT_EQ(outcome(call("send", Json{{"text", "x"}, {"images", {"shot.png"}}})), "error the agent is already working");
  EXPECT_EQ(outcome(call("cancel", Json::object())), "ok {}");
  until("turn_finished");
  const auto sent = pictures();
  // One turn in all reached the model, which shows that none of the refused sends started one.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 1u);
}

// What the page sends reaches the turn whole: the text and the picture's
// bytes as read from the project folder.
TEST_F(SendTest, TheTextAndThePicturesReachTheTurn) {
  // Only the signature is that of a PNG; the rest is no picture data. The send takes it, and the
  // comparison below is byte for byte.
  const std::string bytes = "\x89PNG\r\n\x1a\nshot";
  std::ofstream(std::filesystem::path(*project.workspace) / "shot.png") << bytes;
  EXPECT_EQ(outcome(call("send", Json{{"text", "look"}, {"ask", false}, {"images", {"shot.png"}}})),
            R"(ok {"started":true})");
  until("approval");
  EXPECT_EQ(outcome(call("cancel", Json::object())), "ok {}");
  until("turn_finished");
  EXPECT_EQ(tasks(), (std::vector<std::string>{"look"}));
  EXPECT_EQ(pictures(), (std::vector<std::vector<std::string>>{{bytes}}));
}

}  // namespace
}  // namespace qiv::ui
