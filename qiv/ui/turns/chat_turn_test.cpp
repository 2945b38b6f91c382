// Chat turns end to end: a host on the real engine over a temporary store,
// turns that run whole General conversation turns on a mock model (or a
// model whose every ask the test scripts), the page's events as a hub
// subscriber sees them.
#include "qiv/ui/turns/chat_turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "qiv/core/digest.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/model/error.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/turns/completion.hpp"
#include "qiv/ui/host/hub_test_support.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/turns/approvals.hpp"
#include "qiv/ui/turns/interaction_turn_test_support.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {

using runtime::ApprovalDecision;

// Returns the keys in the object's own iteration order. A test that compares the result with a
// list therefore pins the order of an event's fields as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Compares each event with the one before it, so a gap, a repeat or a swap in the sequence numbers
// fails and prints the later event. A list of none or one passes unchecked.
void expect_consecutive(const std::vector<Json>& events) {
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["seq"].get<std::uint64_t>(), events[i - 1]["seq"].get<std::uint64_t>() + 1) << events[i].dump();
  }
}

// A model whose asks run the test's steps in order; an ask after the last
// answers "done". A step may stream, fail, throw, or reach the running turn.
class StepModel final : public model::ModelClient {
 public:
  using Step = std::function<model::ReplyResult(const model::TextSink& sink, std::stop_token stop)>;
  // The steps move from a vector to a deque because asks take them from the front.
  explicit StepModel(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  // Goes through ask_streamed with a sink that drops the text, so streamed and unstreamed asks use
  // up the same queue of steps.
  model::ReplyResult ask(std::string_view system, model::Messages messages, model::Tools tools,
                         std::stop_token stop) const override {
    return ask_streamed(system, messages, tools, [](std::string_view) {}, std::move(stop));
  }
  model::ReplyResult ask_streamed(std::string_view, model::Messages, model::Tools, const model::TextSink& sink,
                                  std::stop_token stop) const override {
    Step step;
    {
      // The lock covers just the taking of a step. The step itself runs unlocked, since it may
      // block, throw, or reach back into the host, and another turn's ask must not wait for it.
      std::lock_guard lock(mutex_);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    // An empty std::function marks a queue that had run out; calling it would throw
    // std::bad_function_call.
    if (!step) return said("done", sink);
    return step(sink, std::move(stop));
  }
  std::string label() const override { return "step"; }
  std::string spec() const override { return "step:m"; }

  // The reply `text`, streamed whole first.
  static model::ReplyResult said(const std::string& text, const model::TextSink& sink) {
    // The sink gets the text before the reply is returned, so the page's text events and the final
    // answer come from the same string.
    sink(text);
    return model::ModelReply{.text = text, .tool_calls = {}, .usage = {}};
  }

 private:
  // Mutable because the model's asks are const, yet each one takes a step off the queue.
  mutable std::mutex mutex_;
  mutable std::deque<Step> steps_;
};

// A step answering `text`.
StepModel::Step answering(std::string text) {
  return [text = std::move(text)](const model::TextSink& sink, std::stop_token) { return StepModel::said(text, sink); };
}

// A step asking for the write of `path` through the host's notes tool.
StepModel::Step writing(std::string path) {
  // Nothing is streamed: the reply is one tool call and no text. The call id is made from the
  // path, so "a.md" gives "call_a.md".
  return [path = std::move(path)](const model::TextSink&, std::stop_token) -> model::ReplyResult {
    return model::ModelReply{
        .text = "",
        .tool_calls = {model::ToolCall{"call_" + path, "notes.write", Json{{"path", path}, {"content", "hello"}}}},
        .usage = {}};
  };
}

// A host on the real engine whose model runs `steps`.
struct StepHost : testing::RealHost {
  explicit StepHost(std::vector<StepModel::Step> steps, std::shared_ptr<const ChatTurnServices> services = nullptr)
      : RealHost(std::move(services), nullptr, nullptr, std::make_shared<StepModel>(std::move(steps))) {}

  // The running turn of the current chat, for a step to reach.
  std::shared_ptr<interact::TurnControl> running() const {
    // Call this while the turn holds its slot, as from inside a step. With no running turn it
    // records a test failure and returns null, which the steps here dereference without looking.
    auto turn = host->chats().current()->running_turn();
    EXPECT_TRUE(turn);
    return turn ? turn->control : nullptr;
  }
};

// A host on the mock model whose first step writes a.md through the host's
// notes tool, its chat in mode manual.
struct WritingHost : testing::RealHost {
  // Manual mode is set before a test can begin a turn, so the write stops at an approval that the
  // test answers.
  WritingHost() { testing::set_manual(*this); }
  // Finds the folder through the chat's project, as the write's target has to be looked up in the
  // store. If a lookup fails the test is marked failed and an empty path comes back, so the caller
  // can still run on to its end.
  std::filesystem::path workspace() const {
    auto project = chat_project(*host);
    EXPECT_TRUE(project);
    auto folder = runtime::project_workspace(host->store(), project ? project->id : "");
    EXPECT_TRUE(folder);
    return folder ? *folder : std::filesystem::path();
  }
};

TEST(ChatTurn, AnAllowedWriteStreamsTheTurnAndWritesTheFile) {
  WritingHost h;
  auto chat = h.host->chats().current();
  const std::string session = chat->session_id();

  // Returns once the turn's thread has started, so everything after this must wait on the hub for
  // what the turn does.
  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"Write a.md", {}}));
  const Json approval = h.hub->until("approval");
  ASSERT_FALSE(approval.is_null());
  EXPECT_EQ(approval["id"], 1);
  EXPECT_EQ(approval["title"], "QIV wants to:");
  EXPECT_TRUE(approval["line"].is_string());
  EXPECT_EQ(approval["choices"].size(), 4U);
  EXPECT_EQ(approval["session"], session);
  EXPECT_FALSE(approval.contains("asked_ms"));
  // The first turn is parked on its question and still holds the chat's slot, so try_start_turn
  // refuses the second. The refusal comes before a thread is spawned, so it adds no events to the
  // page.
  EXPECT_EQ(begin_chat_turn(h.host, chat, TurnInput{"again", {}}).error(), kAlreadyWorking);

  // The first two kinds are fixed because run_chat_turn publishes them before it waits for the
  // session lock or asks the model.
  const auto before = h.hub->kinds();
  ASSERT_GE(before.size(), 3U);
  EXPECT_EQ(before[0], "turn_started");
  EXPECT_EQ(before[1], "working");
  bool tool_call_shown = false;
  for (const auto& e : h.hub->of_kind("event")) {
    // The key is there even for events with no activity line; its value is null then.
    EXPECT_TRUE(e.contains("activity"));
    EXPECT_EQ(e["session"], session);
    if (e["event"]["type"] == "tool_call") tool_call_shown = e["activity"]["kind"] == "tool";
  }
  EXPECT_TRUE(tool_call_shown);

  ASSERT_TRUE(answer_approval(*h.host, 1, ApprovalDecision::allow_once, session));
  const Json finished = h.hub->until("turn_finished");
  // The turn's thread publishes the working state last, after the final event, so the page learns
  // that the chat is free again.
  EXPECT_EQ(h.hub->next()["kind"], "working");

  // A field added to, removed from or moved within the final event has to be changed here too,
  // because the comparison is by order.
  EXPECT_EQ(keys_of(finished),
            (std::vector<std::string>{"kind", "session", "ok", "cancelled", "error", "out_of_credit", "answer", "step",
                                      "footer", "index", "resume", "elapsed_ms", "undelivered", "summary", "seq"}));
  EXPECT_EQ(finished["ok"], true);
  // The turn has an index, but resume also needs an error, and this turn had none.
  EXPECT_EQ(finished["resume"], false);
  EXPECT_TRUE(finished["summary"].is_object());
  EXPECT_EQ(finished["answer"], "Wrote a.md.");
  // The answer closes the question, and the turn's end closes whatever the chat still has open.
  // One event shows that the answered question is not announced as closed a second time.
  EXPECT_EQ(h.hub->of_kind("approval_closed").size(), 1U);
  EXPECT_FALSE(h.hub->of_kind("text").empty());
  bool result_shown = false;
  for (const auto& e : h.hub->of_kind("event")) result_shown = result_shown || e["event"]["type"] == "tool_result";
  EXPECT_TRUE(result_shown);
  expect_consecutive(h.hub->seen);
  // No wait is needed: end_turn runs before turn_finished is published, so a reader of that event
  // finds the slot already empty.
  EXPECT_FALSE(chat->is_turn_running());

  std::ifstream file(h.workspace() / "a.md");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, "hello");
}

TEST(ChatTurn, ADeniedWriteWritesNothing) {
  WritingHost h;
  auto chat = h.host->chats().current();
  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"Write a.md", {}}));
  const Json approval = h.hub->until("approval");
  ASSERT_TRUE(
      answer_approval(*h.host, approval["id"].get<std::uint64_t>(), ApprovalDecision::deny, chat->session_id()));
  // The missing file means something only after the turn has ended; before that the write could
  // still be on its way.
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(h.hub->of_kind("approval_closed").size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(h.workspace() / "a.md"));
  EXPECT_FALSE(chat->is_turn_running());
}

TEST(ChatTurn, ATurnThatThrowsStillFinishesWithItsQueuedMessages) {
  // The step has to reach a host that does not exist yet when the step is built. It captures this
  // pointer by reference, and the pointer is filled in before the first turn begins.
  StepHost* at = nullptr;
  StepHost h({[&](const model::TextSink&, std::stop_token) -> model::ReplyResult {
    // Queued before the throw, so the engine never gets to take it in. The supervisor empties the
    // queue and hands the message back.
    at->running()->steer->push("and the tests too");
    throw std::runtime_error("boom");
  }});
  at = &h;
  auto chat = h.host->chats().current();
  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"go", {}}));
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(finished["ok"], false);
  EXPECT_EQ(finished["error"], "The turn stopped unexpectedly: boom");
  // The supervisor leaves the answer, step and summary at their defaults, since the turn's outcome
  // was lost with the exception. The summary is null even though this is the current chat.
  EXPECT_EQ(finished["answer"], "");
  EXPECT_EQ(finished["step"], 0);
  EXPECT_EQ(finished["undelivered"], Json::array({"and the tests too"}));
  EXPECT_TRUE(finished["summary"].is_null());
  EXPECT_EQ(h.hub->next()["kind"], "working");
  EXPECT_FALSE(chat->is_turn_running());
}

// The turn empties its slot under the send lock: held here, the turn waits
// after its last look at its queue and before its slot empties, where a
// remark is still taken from the person and must come back as undelivered.
TEST(ChatTurn, ARemarkSteeredAsTheTurnEndsComesBackUndelivered) {
  StepHost h({answering("done")});
  auto chat = h.host->chats().current();
  // Taken before the turn begins, so the turn cannot slip past the send lock before the test is
  // ready.
  auto held = h.host->send_lock().acquire({});
  ASSERT_TRUE(held);
  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"go", {}}));
  // A waiter on the send lock means run_turn has returned and its result is in hand, while
  // end_turn has not run yet. That is the gap the remark has to fall into.
  qiv::testing::until([&] { return h.host->send_lock().waiting() > 0; }, "the turn waiting to end");
  ASSERT_TRUE(chat->steer("one more thing"));
  // Lets the turn empty its slot. It takes the steering queue after that, so no remark can be
  // accepted and then missed.
  held.reset();
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(finished["ok"], true);
  EXPECT_EQ(finished["undelivered"], Json::array({"one more thing"}));
  EXPECT_FALSE(chat->steer("too late")) << "an ended turn takes no remark";
}

// The dead turn's pending change runs after its slot is free: a turn begun
// from there starts at once, and its question outlives the dead turn's end.
TEST(ChatTurn, ATurnBegunWhileTheDeadTurnFinishesKeepsItsApprovals) {
  // The hook runs on the dead turn's thread and needs the host, which is assigned after the step
  // is built. The result of the second begin is kept outside as well, so the test can check it
  // once the first turn has finished.
  std::shared_ptr<Host> host;
  std::optional<std::expected<std::shared_ptr<interact::TurnControl>, UiError>> second;
  StepHost* at = nullptr;
  auto dies = [&](const model::TextSink&, std::stop_token) -> model::ReplyResult {
    auto hook = std::make_shared<runtime::LifecycleHook>("pending", nullptr, [&]() -> std::expected<void, std::string> {
      // The hook reads through its own subscription, made before the second turn begins, because
      // h.hub belongs to the test's thread. Waiting here for the approval holds the dead turn in
      // its cleanup until the second turn's question is open.
      testing::HubReader reader(host->event_hub());
      second = begin_chat_turn(host, host->chats().current(), TurnInput{"second", {}});
      reader.until("approval");
      return {};
    });
    EXPECT_TRUE(at->running()->cancel->bind(hook));
    throw std::runtime_error("boom");
  };
  // The first turn takes the step that dies; the second takes the write, which asks for approval
  // in manual mode.
  StepHost h({dies, writing("a.md")});
  at = &h;
  host = h.host;
  testing::set_manual(h);
  ASSERT_TRUE(begin_chat_turn(h.host, h.host->chats().current(), TurnInput{"first", {}}));
  // This is the dead turn's event: the second turn is still waiting for its answer and cannot have
  // finished.
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(finished["ok"], false);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second);
  // The supervisor closes the chat's questions while the slot still carries its own finished flag,
  // and before it gives the slot up, so the successor's question stays open.
  EXPECT_TRUE(h.hub->of_kind("approval_closed").empty());
  EXPECT_EQ(h.host->approvals().items().size(), 1U);
  // Nobody answers the second question, so the turn is cancelled to let it end before the test's
  // locals go away.
  h.host->chats().current()->running_turn()->cancel->cancel();
  EXPECT_EQ(h.hub->until("turn_finished")["session"], finished["session"]);
}

// The General turn finishes the turn's pending changes once itself; the
// chat turn then tries again until they finish.
TEST(ChatTurn, PendingChangesAreRetriedWithGrowingPausesAndOneCleanupNotice) {
  // The test's own clock lets it read back the exact pauses asked for between tries.
  auto clock = std::make_shared<ManualClock>();
  auto services = std::make_shared<ChatTurnServices>();
  services->clock = clock;
  int failures = 0;
  StepHost* at = nullptr;
  StepHost h({[&](const model::TextSink& sink, std::stop_token) {
               // The first failure cancels the scope: the later tries run
               // the hook's cancel action, which fails three more times.
               runtime::LifecycleAction flaky = [&]() -> std::expected<void, std::string> {
                 // Counts every run of the action: runs one to four fail and the fifth succeeds.
                 if (++failures <= 4) return std::unexpected(std::string("disk full"));
                 return {};
               };
               EXPECT_TRUE(at->running()->cancel->bind(std::make_shared<runtime::LifecycleHook>("pending", flaky, flaky)));
               return StepModel::said("ok", sink);
             }},
             services);
  at = &h;
  ASSERT_TRUE(begin_chat_turn(h.host, h.host->chats().current(), TurnInput{"go", {}}));
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(finished["ok"], false);
  // The later success does not change the outcome. The error was fixed when the General turn's own
  // try failed, before finish_pending began.
  EXPECT_EQ(finished["error"], "io: disk full");
  EXPECT_EQ(h.hub->of_kind("turn_cleanup").size(), 1U);
  EXPECT_EQ(h.hub->of_kind("turn_cleanup")[0]["message"], "Could not finish this turn. Retrying.");
  using std::chrono::milliseconds;
  // Run one belongs to the General turn. Runs two, three and four fail in finish_pending and are
  // followed by pauses of 250, 500 and 1000 ms; run five succeeds and ends the loop, which gives
  // five runs and three pauses. The notice goes out on the loop's first failure alone.
  EXPECT_EQ(clock->sleeps(),
            (std::vector<std::chrono::nanoseconds>{milliseconds(250), milliseconds(500), milliseconds(1000)}));
  EXPECT_EQ(failures, 5);
}

// Makes the store refuse every write of a session's turn, as a full disk.
void fill_the_disk(Host& host) {
  // Opens the store's database file directly, beside the host's own use of it. The triggers stay
  // in the file, so the store cannot write turns again for as long as that host lives.
  store::testing::RawDb db(host.store().root() / "meta.db");
  // Two triggers are needed, as one refuses new rows and the other changes to rows already there.
  // Other tables can still be written, and reads go on working.
  db.exec("CREATE TRIGGER full_insert BEFORE INSERT ON session_turns "
          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  db.exec("CREATE TRIGGER full_update BEFORE UPDATE ON session_turns "
          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
}

TEST(ChatTurn, OutcomesShapeTheFinalEvent) {
  struct Case {
    const char* name;
    // Takes the pointer by reference because the step is built before the host it points to.
    std::function<StepModel::Step(StepHost*&)> step;
    bool full_before = false;  // the turn cannot be stored at all
    bool ok;
    Json error;
    Json index;
    bool resume;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"answer", [](StepHost*&) { return answering("hi"); }, false, true, nullptr, 0, false, "hi"},
      {"failed with index",
       [](StepHost*&) {
         return [](const model::TextSink&, std::stop_token) -> model::ReplyResult {
           return std::unexpected(model::provider_error("p", "gone"));
         };
       },
       false, false, "provider: p error: gone", 0, true, ""},
      {"failed without index", [](StepHost*&) { return answering("hi"); }, true, false,
       "store: sqlite: database or disk is full", nullptr, false, ""},
      // The answer is kept for the page, but the session counts no new
      // turn: nothing to resume.
      {"not saved",
       [](StepHost*& at) {
         return [&at](const model::TextSink& sink, std::stop_token) {
           // Filled from inside the ask, when the turn is already under way, so the failure falls
           // on saving the answer and not on taking the turn.
           fill_the_disk(*at->host);
           return StepModel::said("kept", sink);
         };
       },
       false, false, "the answer could not be saved: store: sqlite: database or disk is full", nullptr, false, "kept"},
  };
  // Each case opens a new host, so the triggers of one do not reach the next and a counted turn
  // has index 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepHost* at = nullptr;
    StepHost h({c.step(at)});
    at = &h;
    // Comes after the host has opened, so opening it is not affected, and before the turn tries to
    // store itself.
    if (c.full_before) fill_the_disk(*h.host);
    (void)begin_chat_turn(h.host, h.host->chats().current(), TurnInput{"go", {}});
    const Json finished = h.hub->until("turn_finished");
    EXPECT_EQ(finished["ok"], c.ok);
    EXPECT_EQ(finished["error"], c.error);
    EXPECT_EQ(finished["index"], c.index);
    // Resume needs both an error and an index, so of these cases just "failed with index" has it.
    EXPECT_EQ(finished["resume"], c.resume);
    EXPECT_EQ(finished["answer"], c.answer);
    EXPECT_TRUE(finished["out_of_credit"].is_null());
  }
}

TEST(ChatTurn, OutOfCreditNamesTheEndpointLabel) {
  auto services = std::make_shared<ChatTurnServices>();
  // Knows one provider. For another it returns nothing, and the hint then falls back to the
  // provider's own name, as with "anthropic".
  services->endpoint_label = [](std::string_view provider) -> std::optional<std::string> {
    if (provider == "work-gpu") return "Work GPU";
    return std::nullopt;
  };
  for (const auto& [provider, label] :
       std::vector<std::pair<std::string, std::string>>{{"work-gpu", "Work GPU"}, {"anthropic", "anthropic"}}) {
    StepHost h({[&](const model::TextSink&, std::stop_token) -> model::ReplyResult {
                 return std::unexpected(model::plain_error(provider, "credit exhausted"));
               }},
               services);
    ASSERT_TRUE(begin_chat_turn(h.host, h.host->chats().current(), TurnInput{"go", {}}));
    const Json finished = h.hub->until("turn_finished");
    EXPECT_EQ(finished["out_of_credit"],
              Json::object({{"provider", provider},
                            {"message", "credit exhausted"},
                            {"hint", "Add credit to your " + label + " account, or pick another model."}}));
  }
}

// Works out the notice's id apart from the code under test. Each part is preceded by its length,
// so {"ab", "c"} and {"a", "bc"} give different bytes though their texts join to the same string.
std::string length_prefixed_sha256(const std::vector<std::string>& parts) {
  std::string bytes;
  for (const auto& part : parts) {
    // Writes the length as eight bytes, highest first: for "completed", nine characters long, that
    // is seven zero bytes and then 9.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((part.size() >> shift) & 0xFF));
    bytes += part;
  }
  return sha256_hex(bytes);
}

// The native-push relay's setting in the environment while it lives, read
// by each host opened meanwhile: a pilot that ends in an hour.
class ChatTurnRelaySetting {
 public:
  ChatTurnRelaySetting() {
    // The division drops the milliseconds, so the end time falls on a whole second:
    // 1,700,000,000,500 ms becomes 1,700,000,000 s, and an hour on is 1,700,003,600 s.
    const auto until = static_cast<std::int64_t>(unix_now_ms() / 1000) + 3600;
    const std::string text = *format_rfc3339(Timestamp::from_unix_nanos(until * 1'000'000'000));
    ::setenv("QIV_NATIVE_PUSH_RELAY_ORIGIN", "https://relay.example.com", 1);
    ::setenv("QIV_NATIVE_PUSH_ROUTE_ID", "route-1", 1);
    ::setenv("QIV_NATIVE_PUSH_UNTIL", text.c_str(), 1);
  }
  // Clears the variables even when a failed assertion leaves the test early, so hosts opened by
  // later tests do not pick them up.
  ~ChatTurnRelaySetting() {
    ::unsetenv("QIV_NATIVE_PUSH_RELAY_ORIGIN");
    ::unsetenv("QIV_NATIVE_PUSH_ROUTE_ID");
    ::unsetenv("QIV_NATIVE_PUSH_UNTIL");
  }
};

// Nothing delivers a notice while the relay is off, nor deletes it: none is
// written then.
TEST(ChatTurn, CompletionNoticesNeedTheRelayAndARegisteredDeviceAndSkipCancelledTurns) {
  struct Case {
    const char* name;
    bool relay;
    bool pilot_over;  // the turn ends two hours on, after the pilot
    bool registered;
    bool cancelled;
    bool ok;
    std::optional<std::string> kind;
  };
  for (const auto& c : std::vector<Case>{{"no device", true, false, false, false, true, std::nullopt},
                                         {"no relay", false, false, true, false, true, std::nullopt},
                                         {"pilot over", true, true, true, false, true, std::nullopt},
                                         {"completed", true, false, true, false, true, "completed"},
                                         {"failed", true, false, true, false, false, "needs_attention"},
                                         {"cancelled", true, false, true, true, true, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // Declared before the host, so the setting is in place when the host opens and is removed
    // after the host is gone. Being local to the loop, it does not carry over into the next case.
    std::optional<ChatTurnRelaySetting> relay;
    if (c.relay) relay.emplace();
    std::shared_ptr<ChatTurnServices> services;
    if (c.pilot_over) {
      services = std::make_shared<ChatTurnServices>();
      // The turn's clock is set 7,200,000 ms ahead, two hours, while the pilot ends one hour after
      // the real time. The turn thus ends an hour too late for a notice.
      services->clock = std::make_shared<ManualClock>(unix_now_ms() + 7'200'000);
    }
    StepHost* at = nullptr;
    StepHost h({[&](const model::TextSink& sink, std::stop_token) -> model::ReplyResult {
                 if (!c.ok) return std::unexpected(model::provider_error("p", "gone"));
                 // Cancelled before the reply is returned, so the turn counts as cancelled
                 // although the model did answer.
                 if (c.cancelled) at->running()->cancel->cancel();
                 return StepModel::said("x", sink);
               }},
               services);
    at = &h;
    if (c.registered) {
      // An empty registration will do: the case needs a device on record, not its details.
      ASSERT_TRUE(store::store_record_put(h.host->store(), kRegistrationKind, "phone", "", Json::object()));
    }
    const std::string session = h.host->chats().current()->session_id();
    ASSERT_TRUE(begin_chat_turn(h.host, h.host->chats().current(), TurnInput{"go", {}}));
    EXPECT_EQ(h.hub->until("turn_finished")["cancelled"], c.cancelled);
    // Can be read at once, because record_completion runs before turn_finished is published.
    auto notices = store::store_record_list(h.host->store(), kCompletionKind);
    ASSERT_TRUE(notices);
    if (!c.kind) {
      EXPECT_TRUE(notices->empty());
      continue;
    }
    ASSERT_EQ(notices->size(), 1U);
    const Json& notice = notices->front();
    // The session's first turn is its turn 0.
    EXPECT_EQ(notice["id"], length_prefixed_sha256({"completed", session, "0"}));
    EXPECT_EQ(notice["chat"], session);
    EXPECT_EQ(notice["kind"], *c.kind);
  }
}

// The chat's view is refreshed as the turn ends and again for the page's
// view of it; each finished turn carries the conversation as it then stands.
TEST(ChatTurn, EachFinishedTurnCarriesTheConversationAsItStands) {
  // Both turns run in one conversation on one host, so the count goes from 1 to 2 while the title
  // stays the first question.
  StepHost h({answering("one"), answering("two")});
  auto chat = h.host->chats().current();
  for (const auto& [input, turns] : {std::pair{"the first question", 1}, std::pair{"the second", 2}}) {
    ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{input, {}}));
    const Json finished = h.hub->until("turn_finished");
    ASSERT_TRUE(finished["summary"].is_object()) << input;
    EXPECT_EQ(finished["summary"]["session"]["turns"], turns) << input;
    EXPECT_EQ(finished["summary"]["session"]["title"], "the first question") << input;
    // The chat's own view must agree with the summary sent to the page, since the view is
    // refreshed before the final event is built.
    EXPECT_EQ(chat->view().summary["session"]["turns"], turns) << input;
  }
}

TEST(ChatTurn, ATurnInAnotherChatHasNoSummaryAndLeavesTheBackgroundChats) {
  StepHost h({answering("ok")});
  auto other = testing::open_stored_chat(h, "second-session");
  ASSERT_TRUE(other);
  // Shows that the chat can be found before its turn, so that its absence afterwards is the turn's
  // doing.
  ASSERT_TRUE(h.host->chats().resolve("second-session"));
  ASSERT_TRUE(begin_chat_turn(h.host, other, TurnInput{"go", {}}));
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(finished["session"], "second-session");
  // The summary is built for the current chat alone. For another chat the turn leaves it null and
  // drops the chat from the background ones, both before the final event goes out.
  EXPECT_TRUE(finished["summary"].is_null());
  EXPECT_FALSE(h.host->chats().resolve("second-session"));
}

// A key in the model's streamed reply comes in pieces; the page is shown it
// as the store keeps it, and so are what the person wrote and the messages
// a turn did not take in.
TEST(ChatTurn, TheInputStreamedTextAndUndeliveredMessagesReachThePageScrubbed) {
  const std::string held = "k14-chatturn01";  // 14 bytes, held by the program
  // Registers this value so that it is scrubbed by its exact text. The second key is not
  // registered and has to be recognised by its form.
  qiv::hold_secret(held);
  const std::string shaped = std::string("sk-") + "proj-" + std::string(24, 'C');
  const std::string reply = "Your keys are " + held + " and " + shaped + ".";
  StepHost* at = nullptr;
  StepHost h({[&](const model::TextSink& sink, std::stop_token) -> model::ReplyResult {
                // Pieces of three bytes cut both keys. The first starts at byte 14 of the reply
                // and is 14 bytes long, so it is spread over six pieces, and none of them shows
                // the whole key to the scrubber.
                for (std::size_t i = 0; i < reply.size(); i += 3) sink(std::string_view(reply).substr(i, 3));
                return model::ModelReply{.text = reply, .tool_calls = {}, .usage = {}};
              },
              // A message sent while the next turn stops: that turn does not
              // take it in.
              [&](const model::TextSink&, std::stop_token) -> model::ReplyResult {
                // Pushed and cancelled within the same ask, so there is no further step at which
                // the message could be taken in.
                at->running()->steer->push("and use " + held);
                at->running()->cancel->cancel();
                return model::ModelReply{.text = "", .tool_calls = {}, .usage = {}};
              }});
  at = &h;
  ASSERT_TRUE(begin_chat_turn(h.host, h.host->chats().current(), TurnInput{"try " + held + " or " + shaped, {}}));
  const Json finished = h.hub->until("turn_finished");
  ASSERT_EQ(h.hub->of_kind("turn_started").size(), 1U);
  EXPECT_EQ(h.hub->of_kind("turn_started").front()["input"], "try [redacted] or [redacted]");
  std::string shown;
  // Joined before comparing, because how the scrubber divides the text among events is not part of
  // what is promised.
  for (const auto& text : h.hub->of_kind("text")) shown += text["text"].get<std::string>();
  EXPECT_EQ(shown, "Your keys are [redacted] and [redacted].");
  EXPECT_EQ(finished["answer"], "Your keys are [redacted] and [redacted].");
  // All the text went out before the event that followed it.
  const auto& seen = h.hub->seen;
  const auto first_text = std::find_if(seen.begin(), seen.end(), [](const Json& e) { return e["kind"] == "text"; });
  const auto after = std::find_if(first_text, seen.end(), [](const Json& e) { return e["kind"] == "event"; });
  // Without an event after the text, the check below would pass on an empty range.
  ASSERT_NE(after, seen.end());
  EXPECT_TRUE(std::none_of(after, seen.end(), [](const Json& e) { return e["kind"] == "text"; }));

  ASSERT_TRUE(begin_chat_turn(h.host, h.host->chats().current(), TurnInput{"again", {}}));
  const Json stopped = h.hub->until("turn_finished");
  EXPECT_EQ(stopped["cancelled"], true);
  EXPECT_EQ(stopped["undelivered"], Json::array({"and use [redacted]"}));
}

TEST(ChatTurn, TheSinkPublishesTextAndEventsAndKeepsTheLastMainContext) {
  StepHost* at = nullptr;
  StepHost h({[&](const model::TextSink& sink, std::stop_token stop) {
                // Taken in at the turn's next step.
                at->running()->steer->push("mind the tests");
                // The reply must be a tool call: it gives the turn a second step, and that is
                // where the queued message is picked up.
                return writing("a.md")(sink, std::move(stop));
              },
              [&](const model::TextSink& sink, std::stop_token) {
                // Streams part of an answer and then stops the turn, to show that text still held
                // back by the scrubber is published all the same.
                sink("Hel");
                at->running()->cancel->cancel();
                return model::ReplyResult(model::ModelReply{.text = "Hel", .tool_calls = {}, .usage = {}});
              }});
  at = &h;
  const std::string session = h.host->chats().current()->session_id();
  ASSERT_TRUE(begin_chat_turn(h.host, h.host->chats().current(), TurnInput{"go", {}}));
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(finished["cancelled"], true);
  const auto text = h.hub->of_kind("text");
  // One event means that the held text was flushed once and the reply's text was not published
  // again.
  ASSERT_EQ(text.size(), 1U);
  EXPECT_EQ(keys_of(text[0]), (std::vector<std::string>{"kind", "text", "session", "seq"}));
  EXPECT_EQ(text[0]["text"], "Hel");
  Json steered;
  Json context;
  Json stopped;
  for (const auto& e : h.hub->of_kind("event")) {
    const Json& type = e["event"]["type"];
    if (type == "steered") steered = e;
    // Keeps the first context event; the later ones are passed over.
    if (type == "context" && context.is_null()) context = e;
    if (type == "cancelled") stopped = e;
  }
  ASSERT_FALSE(steered.is_null());
  EXPECT_EQ(steered["activity"]["detail"], "mind the tests");
  ASSERT_FALSE(context.is_null());
  EXPECT_TRUE(context["activity"].is_null());
  ASSERT_FALSE(stopped.is_null());
  EXPECT_EQ(stopped["activity"]["label"], "Stopped.");
  // The turn gave up the session lock before it published its final event, so this does not wait
  // for it.
  auto lock = h.host->chats().current()->lock_session({});
  ASSERT_TRUE(lock);
  const auto& last = lock->session().engine().last_request();
  ASSERT_TRUE(last);
  // The sink skips the contexts of the "plan" and "critic" roles, so the session's last request is
  // one from the main conversation.
  EXPECT_EQ(last->role, "reason");
  // The message was also written to the stored turn while the turn ran, so it is on record
  // although the turn was then cancelled.
  EXPECT_EQ(store::store_session_turns_recent(h.host->store(), session, 1).value()[0]["steered"],
            Json::array({"mind the tests"}));
}

}  // namespace
}  // namespace qiv::ui
